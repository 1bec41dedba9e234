/*
 * Converts between UTF-8 bytes and code points and decides which code points count as printable.
 * Decoding takes the length from the lead byte, folds in the continuation bytes, then checks the
 * assembled value. Each failure reports a size of one, so a caller that advances by the returned
 * size resumes at the next byte.
 */
#include "base/unicode.h"

namespace staticd {

std::pair<int32_t, std::size_t> decodeUtf8(std::string_view s) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if (c < 0x80) return {c, 1};
    std::size_t n;
    uint32_t r, min;
    // 0xC0 and 0xC1 could only start overlong forms, and leads above 0xF4 would exceed U+10FFFF,
    // so neither gets a length.
    if (c >= 0xC2 && c <= 0xDF) n = 2, r = c & 0x1F, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, r = c & 0x0F, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, r = c & 0x07, min = 0x10000;
    else return {-1, 1};
    if (s.size() < n) return {-1, 1};
    for (std::size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80) return {-1, 1};
        // E2 82 AC grows from 0x2 to 0x82 to 0x20AC.
        r = (r << 6) | (b(i) & 0x3F);
    }
    // min catches the remaining overlong forms: E0 80 80 has a valid shape but yields 0, below
    // 0x800.
    if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
    return {static_cast<int32_t>(r), n};
}

void appendUtf8(std::string& out, uint32_t r) {
    if (r < 0x80) {
        out += static_cast<char>(r);
    } else if (r < 0x800) {
        out += static_cast<char>(0xC0 | (r >> 6));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
        out += static_cast<char>(0xE0 | (r >> 12));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (r >> 18));
        out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (r & 0x3F));
    }
}

bool isPrintableRune(uint32_t r) {
    if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
    if (r < 0xA0) return true;
    struct Range {
        uint32_t lo, hi;
    };
    // Spaces other than U+0020, format characters, surrogates, private use
    // and non-characters.
    static constexpr Range notPrintable[] = {
        {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
        {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x1680, 0x1680},   {0x180E, 0x180E},
        {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
        {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
        {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
        {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
    };
    for (const Range& x : notPrintable)
        if (r >= x.lo && r <= x.hi) return false;
    // Masking out bit 0 catches the last two code points of each plane, such as U+1FFFE and
    // U+1FFFF.
    if ((r & 0xFFFE) == 0xFFFE) return false;
    return r <= 0x10FFFF;
}

}  // namespace staticd

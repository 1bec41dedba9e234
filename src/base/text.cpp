/*
 * Escapes text for quoting, parses and formats signed integers, and lower-cases ASCII, keeping no
 * state between calls. quote walks its input one decoded rune at a time, while parseInt64 strips
 * the sign and any base prefix before reading an unsigned magnitude.
 */
#include "base/text.h"

#include <algorithm>
#include <charconv>

#include "base/escape.h"
#include "base/unicode.h"

namespace staticd {

std::string quote(std::string_view text) {
    // The bytes with a one-letter escape, and their letters.
    constexpr std::string_view named = "\"\\\a\b\f\n\r\t\v", letters = "\"\\abfnrtv";
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const auto [rune, size] = decodeUtf8(text.substr(i));
        // An invalid byte decodes to -1 and also passes this test, but it is 0x80 or above and so
        // matches no named escape.
        const std::size_t k = rune < 0x80 ? named.find(text[i]) : std::string_view::npos;
        if (k != std::string_view::npos) {
            out += '\\';
            out += letters[k];
        } else if (rune >= 0 && isPrintableRune(static_cast<uint32_t>(rune))) {
            out.append(text.substr(i, size));
        } else {
            // \xNN for an ASCII control byte or a byte that is not valid
            // UTF-8, \uNNNN or \UNNNNNNNN for an unprintable rune.
            const int digits = rune < 0x80 ? 2 : rune < 0x10000 ? 4 : 8;
            out += digits == 2 ? "\\x" : digits == 4 ? "\\u" : "\\U";
            const uint32_t v = rune < 0x80 ? static_cast<unsigned char>(text[i]) : rune;
            for (int d = digits - 1; d >= 0; --d)
                out += lowerHexDigits[(v >> (4 * d)) & 0xF];
        }
        i += size;
    }
    out += '"';
    return out;
}

std::expected<int64_t, IntError> parseInt64(std::string_view s, int base) {
    const bool negative = s.starts_with('-');
    if (negative || s.starts_with('+')) s.remove_prefix(1);
    if (base == 0) {
        base = 10;
        if (s.starts_with("0x") || s.starts_with("0X")) {
            base = 16;
            s.remove_prefix(2);
        } else if (s.size() > 1 && s[0] == '0') {
            base = 8;
            s.remove_prefix(1);
        }
    }
    // The magnitude is read unsigned: a sign left in it is no digit.
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
    // Syntax is judged before range: from_chars consumes all the digits even on overflow, so
    // twenty nines are out of range, but twenty nines and an "x" are bad syntax.
    if (s.empty() || end != s.data() + s.size()) return std::unexpected(IntError::syntax);
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    if (ec == std::errc::result_out_of_range || value > limit)
        return std::unexpected(IntError::range);
    // Unsigned negation lets the magnitude 2^63 become the lowest int64_t, which has no positive
    // counterpart.
    return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

std::string_view intErrorText(IntError e) {
    return e == IntError::syntax ? "invalid syntax" : "value out of range";
}

void appendDecimal(std::string& out, int64_t v) {
    // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
    // room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

std::string toDecimal(int64_t v) {
    std::string s;
    appendDecimal(s, v);
    return s;
}

std::string asciiLower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), asciiLowerChar);
    return out;
}

}  // namespace staticd

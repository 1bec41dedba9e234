/*
 * Lower-cases file extensions so that the extension table can store and find them whatever case
 * they were written in. Text passes through a decode, map and encode loop: each well-formed
 * character is decoded, mapped by a binary search over a sorted table of ranges, and written back
 * as UTF-8, while pure ASCII text takes a shorter path. The core routine writes into a buffer the
 * caller provides, and a wrapper gives it a string sized for the worst case. Storing and looking
 * up must share this mapping, or a stored key would no longer match. There is no mutable shared
 * state, so concurrent lookups need no lock.
 */
#include "mediatypes/lower_case_extension.h"

#include <algorithm>
#include <array>

#include "base/unicode.h"

namespace staticd {

namespace {

// Marks a range in which upper- and lower-case letters alternate: the code
// point at an even offset from lo is upper case and its lower case follows it.
constexpr int32_t kAlternate = 0;

// Both ends are inclusive. In an alternating range hi is the last upper-case letter, so its
// lower-case partner at hi + 1 lies outside and maps to itself: {0x0100, 0x012E} leaves U+012F
// alone.
struct CaseRange {
    uint32_t lo;
    uint32_t hi;
    int32_t delta;  // added to an upper-case code point, or kAlternate
};

// Every code point above U+007F that has a simple lower-case mapping in
// Unicode 14, as runs sharing one offset. Sorted by lo, non-overlapping.
// clang-format off
constexpr CaseRange caseRanges[] = {
    {0x00C0, 0x00D6, 32}, {0x00D8, 0x00DE, 32}, {0x0100, 0x012E, kAlternate},
    {0x0130, 0x0130, -199}, {0x0132, 0x0136, kAlternate}, {0x0139, 0x0147, kAlternate},
    {0x014A, 0x0176, kAlternate}, {0x0178, 0x0178, -121}, {0x0179, 0x017D, kAlternate},
    {0x0181, 0x0181, 210}, {0x0182, 0x0184, kAlternate}, {0x0186, 0x0186, 206},
    {0x0187, 0x0187, 1}, {0x0189, 0x018A, 205}, {0x018B, 0x018B, 1},
    {0x018E, 0x018E, 79}, {0x018F, 0x018F, 202}, {0x0190, 0x0190, 203},
    {0x0191, 0x0191, 1}, {0x0193, 0x0193, 205}, {0x0194, 0x0194, 207},
    {0x0196, 0x0196, 211}, {0x0197, 0x0197, 209}, {0x0198, 0x0198, 1},
    {0x019C, 0x019C, 211}, {0x019D, 0x019D, 213}, {0x019F, 0x019F, 214},
    {0x01A0, 0x01A4, kAlternate}, {0x01A6, 0x01A6, 218}, {0x01A7, 0x01A7, 1},
    {0x01A9, 0x01A9, 218}, {0x01AC, 0x01AC, 1}, {0x01AE, 0x01AE, 218},
    {0x01AF, 0x01AF, 1}, {0x01B1, 0x01B2, 217}, {0x01B3, 0x01B5, kAlternate},
    {0x01B7, 0x01B7, 219}, {0x01B8, 0x01B8, 1}, {0x01BC, 0x01BC, 1},
    {0x01C4, 0x01C4, 2}, {0x01C5, 0x01C5, 1}, {0x01C7, 0x01C7, 2},
    {0x01C8, 0x01C8, 1}, {0x01CA, 0x01CA, 2}, {0x01CB, 0x01DB, kAlternate},
    {0x01DE, 0x01EE, kAlternate}, {0x01F1, 0x01F1, 2}, {0x01F2, 0x01F4, kAlternate},
    {0x01F6, 0x01F6, -97}, {0x01F7, 0x01F7, -56}, {0x01F8, 0x021E, kAlternate},
    {0x0220, 0x0220, -130}, {0x0222, 0x0232, kAlternate}, {0x023A, 0x023A, 10795},
    {0x023B, 0x023B, 1}, {0x023D, 0x023D, -163}, {0x023E, 0x023E, 10792},
    {0x0241, 0x0241, 1}, {0x0243, 0x0243, -195}, {0x0244, 0x0244, 69},
    {0x0245, 0x0245, 71}, {0x0246, 0x024E, kAlternate}, {0x0370, 0x0372, kAlternate},
    {0x0376, 0x0376, 1}, {0x037F, 0x037F, 116}, {0x0386, 0x0386, 38},
    {0x0388, 0x038A, 37}, {0x038C, 0x038C, 64}, {0x038E, 0x038F, 63},
    {0x0391, 0x03A1, 32}, {0x03A3, 0x03AB, 32}, {0x03CF, 0x03CF, 8},
    {0x03D8, 0x03EE, kAlternate}, {0x03F4, 0x03F4, -60}, {0x03F7, 0x03F7, 1},
    {0x03F9, 0x03F9, -7}, {0x03FA, 0x03FA, 1}, {0x03FD, 0x03FF, -130},
    {0x0400, 0x040F, 80}, {0x0410, 0x042F, 32}, {0x0460, 0x0480, kAlternate},
    {0x048A, 0x04BE, kAlternate}, {0x04C0, 0x04C0, 15}, {0x04C1, 0x04CD, kAlternate},
    {0x04D0, 0x052E, kAlternate}, {0x0531, 0x0556, 48}, {0x10A0, 0x10C5, 7264},
    {0x10C7, 0x10C7, 7264}, {0x10CD, 0x10CD, 7264}, {0x13A0, 0x13EF, 38864},
    {0x13F0, 0x13F5, 8}, {0x1C90, 0x1CBA, -3008}, {0x1CBD, 0x1CBF, -3008},
    {0x1E00, 0x1E94, kAlternate}, {0x1E9E, 0x1E9E, -7615}, {0x1EA0, 0x1EFE, kAlternate},
    {0x1F08, 0x1F0F, -8}, {0x1F18, 0x1F1D, -8}, {0x1F28, 0x1F2F, -8},
    {0x1F38, 0x1F3F, -8}, {0x1F48, 0x1F4D, -8}, {0x1F59, 0x1F59, -8},
    {0x1F5B, 0x1F5B, -8}, {0x1F5D, 0x1F5D, -8}, {0x1F5F, 0x1F5F, -8},
    {0x1F68, 0x1F6F, -8}, {0x1F88, 0x1F8F, -8}, {0x1F98, 0x1F9F, -8},
    {0x1FA8, 0x1FAF, -8}, {0x1FB8, 0x1FB9, -8}, {0x1FBA, 0x1FBB, -74},
    {0x1FBC, 0x1FBC, -9}, {0x1FC8, 0x1FCB, -86}, {0x1FCC, 0x1FCC, -9},
    {0x1FD8, 0x1FD9, -8}, {0x1FDA, 0x1FDB, -100}, {0x1FE8, 0x1FE9, -8},
    {0x1FEA, 0x1FEB, -112}, {0x1FEC, 0x1FEC, -7}, {0x1FF8, 0x1FF9, -128},
    {0x1FFA, 0x1FFB, -126}, {0x1FFC, 0x1FFC, -9}, {0x2126, 0x2126, -7517},
    {0x212A, 0x212A, -8383}, {0x212B, 0x212B, -8262}, {0x2132, 0x2132, 28},
    {0x2160, 0x216F, 16}, {0x2183, 0x2183, 1}, {0x24B6, 0x24CF, 26},
    {0x2C00, 0x2C2F, 48}, {0x2C60, 0x2C60, 1}, {0x2C62, 0x2C62, -10743},
    {0x2C63, 0x2C63, -3814}, {0x2C64, 0x2C64, -10727}, {0x2C67, 0x2C6B, kAlternate},
    {0x2C6D, 0x2C6D, -10780}, {0x2C6E, 0x2C6E, -10749}, {0x2C6F, 0x2C6F, -10783},
    {0x2C70, 0x2C70, -10782}, {0x2C72, 0x2C72, 1}, {0x2C75, 0x2C75, 1},
    {0x2C7E, 0x2C7F, -10815}, {0x2C80, 0x2CE2, kAlternate}, {0x2CEB, 0x2CED, kAlternate},
    {0x2CF2, 0x2CF2, 1}, {0xA640, 0xA66C, kAlternate}, {0xA680, 0xA69A, kAlternate},
    {0xA722, 0xA72E, kAlternate}, {0xA732, 0xA76E, kAlternate}, {0xA779, 0xA77B, kAlternate},
    {0xA77D, 0xA77D, -35332}, {0xA77E, 0xA786, kAlternate}, {0xA78B, 0xA78B, 1},
    {0xA78D, 0xA78D, -42280}, {0xA790, 0xA792, kAlternate}, {0xA796, 0xA7A8, kAlternate},
    {0xA7AA, 0xA7AA, -42308}, {0xA7AB, 0xA7AB, -42319}, {0xA7AC, 0xA7AC, -42315},
    {0xA7AD, 0xA7AD, -42305}, {0xA7AE, 0xA7AE, -42308}, {0xA7B0, 0xA7B0, -42258},
    {0xA7B1, 0xA7B1, -42282}, {0xA7B2, 0xA7B2, -42261}, {0xA7B3, 0xA7B3, 928},
    {0xA7B4, 0xA7C2, kAlternate}, {0xA7C4, 0xA7C4, -48}, {0xA7C5, 0xA7C5, -42307},
    {0xA7C6, 0xA7C6, -35384}, {0xA7C7, 0xA7C9, kAlternate}, {0xA7D0, 0xA7D0, 1},
    {0xA7D6, 0xA7D8, kAlternate}, {0xA7F5, 0xA7F5, 1}, {0xFF21, 0xFF3A, 32},
    {0x10400, 0x10427, 40}, {0x104B0, 0x104D3, 40}, {0x10570, 0x1057A, 39},
    {0x1057C, 0x1058A, 39}, {0x1058C, 0x10592, 39}, {0x10594, 0x10595, 39},
    {0x10C80, 0x10CB2, 64}, {0x118A0, 0x118BF, 32}, {0x16E40, 0x16E5F, 32},
    {0x1E900, 0x1E921, 34},
};
// clang-format on

std::size_t encodeUtf8(uint32_t r, char* out) {
    // Reached from non-ASCII input too: U+0130 with offset -199 becomes 0x69, "i", so two bytes
    // shrink to one. No terminator is written, and out needs room for the full sequence.
    if (r < 0x80) {
        out[0] = static_cast<char>(r);
        return 1;
    }
    // Five high bits go in the lead byte and six in the next: U+00E0 gives C3 A0.
    if (r < 0x800) {
        out[0] = static_cast<char>(0xC0 | (r >> 6));
        out[1] = static_cast<char>(0x80 | (r & 0x3F));
        return 2;
    }
    // U+023A plus 10795 is U+2C65, written as E2 B1 A5, one byte more than its upper-case form
    // took.
    if (r < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (r >> 12));
        out[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (r & 0x3F));
        return 3;
    }
    // U+10428, the lower case of U+10400, gives F0 90 90 A8.
    out[0] = static_cast<char>(0xF0 | (r >> 18));
    out[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (r & 0x3F));
    return 4;
}

// Independent of the locale, unlike tolower. Bytes from 0x80 up fail the range test whether char
// is signed or not.
char asciiLowerChar(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

}  // namespace

uint32_t lowerRune(uint32_t rune) {
    if (rune < 0x80) return rune >= 'A' && rune <= 'Z' ? rune + 32 : rune;
    // Finds the first range starting above rune. As the ranges are sorted and do not overlap, the
    // one before it is the sole candidate; an entry added out of order would break the search.
    auto it = std::upper_bound(std::begin(caseRanges), std::end(caseRanges), rune,
                               [](uint32_t r, const CaseRange& c) { return r < c.lo; });
    // Code points below U+00C0 precede the whole table, and stepping back from its start would be
    // undefined.
    if (it == std::begin(caseRanges)) return rune;
    const CaseRange& range = *(it - 1);
    // Falls in a gap between ranges: U+00D7 selects the range ending at U+00D6 and stays as it is.
    if (rune > range.hi) return rune;
    // U+0100 is at offset 0 and becomes U+0101; U+0101 is at offset 1 and is already lower case.
    if (range.delta == kAlternate) return (rune - range.lo) % 2 == 0 ? rune + 1 : rune;
    // Signed arithmetic, since many offsets are negative: U+0178 is 376, and 376 - 121 = 255,
    // U+00FF.
    return static_cast<uint32_t>(static_cast<int32_t>(rune) + range.delta);
}

std::size_t lowerExtensionInto(std::string_view text, char* out) {
    // Empty text counts as ASCII and yields length 0.
    bool ascii = std::all_of(text.begin(), text.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        std::transform(text.begin(), text.end(), out, asciiLowerChar);
        return text.size();
    }
    // The read offset i and write offset n drift apart when a character changes length. Since n
    // can overtake i, out must not overlap text, or unread input would be overwritten.
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out[n++] = asciiLowerChar(text[i++]);
            continue;
        }
        auto [rune, size] = decodeUtf8(text.substr(i));
        // Copies a single byte and resumes at the next, so a well-formed character right after a
        // malformed byte is still lower-cased.
        if (rune < 0) {
            out[n++] = text[i++];
            continue;
        }
        // The worst case fits exactly: "." followed by two U+023A is 5 bytes, becomes 1 + 3 + 3 =
        // 7, and the capacity is 5 + 5 / 2 = 7.
        n += encodeUtf8(lowerRune(static_cast<uint32_t>(rune)), out + n);
        i += size;
    }
    return n;
}

std::string lowerExtension(std::string_view text) {
    // Sized for the largest possible result, then cut to the length written: ".JPG" gets 6 bytes
    // and ends with 4. The bytes are written before resize runs, because its argument is evaluated
    // first.
    std::string out(lowerCaseCapacity(text.size()), '\0');
    out.resize(lowerExtensionInto(text, out.data()));
    return out;
}

}  // namespace staticd

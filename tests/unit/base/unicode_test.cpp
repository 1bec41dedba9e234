/*
 * Checks UTF-8 decoding, UTF-8 encoding and the printable test at the values where their answers
 * change. The decoder gets byte strings paired with the rune and size it must return. The encoder
 * is checked by feeding its output back into the decoder, so a fault in decoding can fail both
 * tests. The printable test stands apart and takes bare code points.
 */
#include "base/unicode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace staticd {
namespace {

TEST(DecodeUtf8, ValidAndInvalidSequences) {
    struct Case {
        std::string in;
        // Signed so that -1 can mark an invalid sequence, which no code point can be mistaken for.
        int32_t rune;
        std::size_t size;
    };
    // The NUL row gives its length because a string built from the bare literal would stop at the
    // NUL and be empty. Valid rows sit on both sides of each length limit: 0x7FF takes two bytes
    // and 0x800 three.
    const Case cases[] = {
        {"a", 'a', 1},
        {std::string("\0", 1), 0, 1},
        {"\x7f", 0x7F, 1},
        {"\xc2\x80", 0x80, 2},
        {"\xc3\xa9z", 0xE9, 2},
        {"\xdf\xbf", 0x7FF, 2},
        {"\xe0\xa0\x80", 0x800, 3},
        {"\xef\xbf\xbf", 0xFFFF, 3},
        {"\xf0\x90\x80\x80", 0x10000, 4},
        {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
        // Each invalid sequence counts as one bad byte.
        {"\x80", -1, 1},
        {"\xbf", -1, 1},
        {"\xc0\x80", -1, 1},  // overlong NUL
        {"\xc1\xbf", -1, 1},
        {"\xe0\x9f\xbf", -1, 1},      // overlong U+07FF
        {"\xf0\x8f\xbf\xbf", -1, 1},  // overlong U+FFFF
        {"\xed\xa0\x80", -1, 1},      // surrogates
        {"\xed\xbf\xbf", -1, 1},
        {"\xf4\x90\x80\x80", -1, 1},  // beyond U+10FFFF
        {"\xf5\x80\x80\x80", -1, 1},
        {"\xff", -1, 1},
        {"\xc3", -1, 1},  // cut short
        {"\xe2\x82", -1, 1},
        {"\xf0\x9f\x98", -1, 1},
        {"\xc3(", -1, 1},  // continuation byte missing
        {"\xe2(\xa1", -1, 1},
    };
    for (const auto& c : cases) {
        auto [rune, size] = decodeUtf8(c.in);
        EXPECT_EQ(rune, c.rune) << testing::PrintToString(c.in);
        EXPECT_EQ(size, c.size) << testing::PrintToString(c.in);
    }
}

TEST(EncodeUtf8, RoundTripsThroughDecode) {
    // 0xD7FF and 0xE000 border the surrogates, which the decoder rejects and so could not
    // round-trip.
    for (uint32_t r : {0x0u, 0x41u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFFu,
                       0x10000u, 0x1F600u, 0x10FFFFu}) {
        char buffer[4];
        // The returned count bounds the view, since the buffer has no terminating NUL.
        const std::string_view s(buffer, encodeUtf8(r, buffer));
        auto [rune, size] = decodeUtf8(s);
        EXPECT_EQ(rune, static_cast<int32_t>(r));
        EXPECT_EQ(size, s.size());
    }
}

TEST(IsPrintableRune, Categories) {
    struct Case {
        uint32_t rune;
        bool want;
    };
    // Of the spaces listed, just 0x20 is printable; 0xA0, 0x2000 and 0x3000 are not.
    const Case cases[] = {
        {' ', true},       {'~', true},       {0x00, false},    {0x1F, false},   {0x7F, false},
        {0x80, false},     {0x9F, false},     {0xA0, false},    {0xA1, true},    {0xAD, false},
        {0xE9, true},      {0x0301, true},    {0x0378, false},  {0x0600, false}, {0x1680, false},
        {0x2000, false},   {0x200B, false},   {0x2028, false},  {0x2029, false}, {0x202F, false},
        {0x2065, false},   {0x20AC, true},    {0x3000, false},  {0x4E2D, true},  {0xD800, false},
        {0xDFFF, false},   {0xE000, false},   {0xF8FF, false},  {0xF900, true},  {0xFDD0, false},
        {0xFEFF, false},   {0xFFFD, true},    {0xFFFE, false},  {0xFFFF, false}, {0x10000, true},
        {0x1F600, true},   {0x1FFFE, false},  {0xE0001, false}, {0xE0100, true}, {0xF0000, false},
        {0x10FFFF, false}, {0x110000, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isPrintableRune(c.rune), c.want) << std::hex << c.rune;
}

}  // namespace
}  // namespace staticd

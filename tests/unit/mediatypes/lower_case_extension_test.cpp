#include "mediatypes/lower_case_extension.h"

#include <gtest/gtest.h>

namespace staticd {
namespace {

TEST(LowerExtension, MapsAsciiAndUnicodeCaseAndKeepsMalformedBytes) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    const Case cases[] = {
        {"", ""},
        {".TXT", ".txt"},
        {".Tar-GZ_9[]@", ".tar-gz_9[]@"},
        {".ÀÉÎÕÜÞ", ".àéîõüþ"},
        {".×÷", ".×÷"},    // Latin-1 signs without case
        {".ĀāĂ", ".āāă"},  // alternating runs
        {".ŸŹ", ".ÿź"},
        {".ǄǅǆǇ", ".ǆǆǆǉ"},  // a title-case letter lowers too
        {".ΣΑΊ", ".σαί"},
        {".ДЖЁ", ".джё"},
        {".ԱՖ", ".աֆ"},
        {".ＡＺ", ".ａｚ"},
        {".İ", ".i"},        // the simple mapping, no combining dot
        {".ȺȾ", ".ⱥⱦ"},      // two bytes grow to three
        {".ẞΩKÅ", ".ßωkå"},  // shrink to two or one byte
        {".𐐀", ".𐐨"},
        {".ß", ".ß"},
        // Bytes that start no well-formed character stay as they are.
        {".A\xFF"
         "B",
         ".a\xFF"
         "b"},
        {".\xC3", ".\xC3"},
        {".\xC3\x80\x80", ".à\x80"},
        {".\xED\xA0\x80Q", ".\xED\xA0\x80q"},  // an encoded surrogate
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lowerExtension(c.in), c.out) << ::testing::PrintToString(c.in);
        EXPECT_LE(lowerExtension(c.in).size(), lowerCaseCapacity(c.in.size()));
    }
}

TEST(LowerRune, RangeEdges) {
    struct Case {
        uint32_t in;
        uint32_t out;
    };
    const Case cases[] = {
        {'@', '@'},     {'A', 'a'},     {'Z', 'z'},     {'[', '['},
        {0xBF, 0xBF},   {0xC0, 0xE0},   {0xD7, 0xD7},   {0xDE, 0xFE},
        {0xDF, 0xDF},   {0x100, 0x101}, {0x101, 0x101}, {0x12E, 0x12F},
        {0x391, 0x3B1}, {0x3A2, 0x3A2}, {0x3A9, 0x3C9}, {0x10FFFF, 0x10FFFF},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lowerRune(c.in), c.out) << std::hex << c.in;
}

}  // namespace
}  // namespace staticd

/*
 * Checks the scanner that takes one entity tag off the front of a header value, and the strong and
 * weak comparisons of two tags. The scanner returns the tag with the unread rest, or nothing when
 * the text does not start with a whole tag.
 */
#include "handlers/entity_tag.h"

#include <gtest/gtest.h>

#include <string>

namespace staticd {
namespace {

struct ScanCase {
    // Owned string with room for a NUL byte, which one of the refused rows needs.
    std::string text;
    bool found;
    std::string_view tag;
    std::string_view rest;
};

TEST(ScanEntityTag, Cases) {
    // The tag keeps its quotes and W/ prefix. The rest begins right after the closing quote, so a
    // caller walking a list has to skip the comma itself.
    const ScanCase cases[] = {
        {"\"abc\"", true, "\"abc\"", ""},
        {"W/\"abc\"", true, "W/\"abc\"", ""},
        {" \t\"a\", \"b\"\r\n", true, "\"a\"", ", \"b\""},
        {"\"\"", true, "\"\"", ""},
        {"\"a!#~\x80\xff\"x", true, "\"a!#~\x80\xff\"", "x"},
        {"W/\"\"", true, "W/\"\"", ""},
        {"", false, {}, {}},
        {"\"", false, {}, {}},
        {"W/", false, {}, {}},
        {"W/\"", false, {}, {}},
        {"abc", false, {}, {}},
        {"w/\"abc\"", false, {}, {}},
        {"\"abc", false, {}, {}},
        {"\"a b\"", false, {}, {}},
        {std::string("\"a\x7f\""), false, {}, {}},
        {std::string("\"a\0\"", 4), false, {}, {}},
        {"*", false, {}, {}},
    };
    for (const auto& c : cases) {
        auto got = scanEntityTag(c.text);
        ASSERT_EQ(got.has_value(), c.found) << c.text;
        if (!got) continue;
        EXPECT_EQ(got->tag, c.tag) << c.text;
        EXPECT_EQ(got->rest, c.rest) << c.text;
    }
}

TEST(TagMatch, StrongAndWeak) {
    EXPECT_TRUE(strongTagMatch("\"v1\"", "\"v1\""));
    // A weak tag never matches strongly, not even itself.
    EXPECT_FALSE(strongTagMatch("W/\"v1\"", "W/\"v1\""));
    EXPECT_FALSE(strongTagMatch("\"v1\"", "W/\"v1\""));
    EXPECT_FALSE(strongTagMatch("\"v1\"", "\"v2\""));
    EXPECT_FALSE(strongTagMatch("", ""));
    // Equal text is not enough; the quotes are required.
    EXPECT_FALSE(strongTagMatch("v1", "v1"));

    EXPECT_TRUE(weakTagMatch("\"v1\"", "\"v1\""));
    // Weak comparison ignores the W/ prefix on either side.
    EXPECT_TRUE(weakTagMatch("W/\"v1\"", "\"v1\""));
    EXPECT_TRUE(weakTagMatch("\"v1\"", "W/\"v1\""));
    EXPECT_TRUE(weakTagMatch("W/\"v1\"", "W/\"v1\""));
    EXPECT_FALSE(weakTagMatch("\"v1\"", "\"v2\""));
    EXPECT_FALSE(weakTagMatch("\"v1\"", ""));
}

}  // namespace
}  // namespace staticd

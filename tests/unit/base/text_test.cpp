/*
 * Checks small text helpers: quoting for display, reading and writing integers, ASCII case
 * folding, trimming, and finding words in comma-separated values. The functions are tested
 * separately and without shared state, mostly through tables of input and expected result. Many
 * rows sit right at a limit, such as the first value out of range or the byte next to a letter,
 * because a slightly loose comparison fails there first.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace staticd {
namespace {

TEST(Quote, EscapesAndKeepsPrintables) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"abc", R"("abc")"},
        {"-static", R"("-static")"},
        {"a b", R"("a b")"},
        {"a\"b", R"("a\"b")"},
        {"a\\b", R"("a\\b")"},
        {"'", R"("'")"},
        {"\n\t\r", R"("\n\t\r")"},
        {"\a\b\f\v", R"("\a\b\f\v")"},
        {std::string("\0", 1), R"("\x00")"},
        {"\x1b[0m", R"("\x1b[0m")"},
        {"\x7f", R"("\x7f")"},
        // Bytes that are not valid UTF-8 are escaped one by one.
        {"\xff", R"("\xff")"},
        {"\x80", R"("\x80")"},
        {"\xc3", R"("\xc3")"},
        {"\xc3(", R"("\xc3(")"},
        {"\xe2\x82", R"("\xe2\x82")"},
        {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong '/'
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate U+D800
        {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
        {"a\xffz", R"("a\xffz")"},
        // Unprintable characters.
        {"\xc2\xa0", R"("\u00a0")"},
        {"\xc2\x85", R"("\u0085")"},
        {"\xc2\xad", R"("\u00ad")"},
        {"\xe2\x80\x8b", R"("\u200b")"},
        {"\xe2\x80\xa8", R"("\u2028")"},
        {"\xe3\x80\x80", R"("\u3000")"},
        {"\xef\xbb\xbf", R"("\ufeff")"},
        {"\xee\x80\x80", R"("\ue000")"},          // private use
        {"\xcd\xb8", R"("\u0378")"},              // unassigned
        {"\xef\xbf\xbf", R"("\uffff")"},          // non-character
        {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
        {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // supplementary private use
        {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
        // Printable non-ASCII characters stay as they are.
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
        {"e\xcc\x81", "\"e\xcc\x81\""},                // combining mark
        {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // U+FFFD itself
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // U+1F600
        {"\xe2\x82\xac", "\"\xe2\x82\xac\""},          // euro sign
        {"\xc2\xa1", "\"\xc2\xa1\""},                  // U+00A1, first printable after the C1 block
    };
    for (const auto& c : cases)
        EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(ParseInt64, Decimal) {
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    constexpr int64_t min = std::numeric_limits<int64_t>::min();
    struct Case {
        std::string in;
        std::optional<int64_t> value;
        // Rows that give no value and no error expect a syntax error, so only the range rows name
        // theirs.
        IntError error = IntError::syntax;
    };
    // The negative side reaches one further than the positive: 9223372036854775808 is out of
    // range, but the same digits after a minus sign are the smallest value. Code that reads the
    // digits as a positive int64_t and then negates would fail there.
    const Case cases[] = {
        {"0", 0},
        {"8043", 8043},
        {"+5", 5},
        {"-5", -5},
        {"-0", 0},
        {"007", 7},  // base 10 reads leading zeros as decimal
        {"9223372036854775807", max},
        {"-9223372036854775808", min},
        {"9223372036854775808", {}, IntError::range},
        {"-9223372036854775809", {}, IntError::range},
        {"18446744073709551616", {}, IntError::range},
        {"99999999999999999999999", {}, IntError::range},
        {"", {}},
        {"+", {}},
        {"-", {}},
        {"++1", {}},
        {"+-1", {}},
        {" 1", {}},
        {"1 ", {}},
        {"1_000", {}},
        {"0x10", {}},
        {"1a", {}},
        {"12.0", {}},
        {"\xd9\xa1", {}},  // a non-ASCII digit
    };
    for (const auto& c : cases) {
        auto r = parseInt64(c.in);
        // A row without a value expects failure, and then the kind of error must match as well.
        if (c.value) {
            ASSERT_TRUE(r.has_value()) << c.in;
            EXPECT_EQ(*r, *c.value) << c.in;
        } else {
            ASSERT_FALSE(r.has_value()) << c.in;
            EXPECT_EQ(r.error(), c.error) << c.in;
        }
    }
}

TEST(ParseInt64, BaseFromPrefix) {
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    constexpr int64_t min = std::numeric_limits<int64_t>::min();
    struct Case {
        std::string in;
        std::optional<int64_t> value;
        IntError error = IntError::syntax;
    };
    // With base 0 the prefix picks the base after any sign: "0x1F90" is 4096 + 15 * 256 + 9 * 16 =
    // 8080, and "010" is 8. A leading 0 means octal, so "08" is a syntax error and not 8. A prefix
    // needs at least one digit after it, but "0" alone is a number. The limits are tried again in
    // hexadecimal and octal, where 0 and 21 sevens make 63 one bits, the largest value.
    const Case cases[] = {
        {"8080", 8080},
        {"0x1F90", 8080},
        {"0X1f90", 8080},
        {"0x0", 0},
        {"010", 8},
        {"+010", 8},
        {"-010", -8},
        {"07", 7},
        {"0", 0},
        {"00", 0},
        {"-0", 0},
        {"-0x10", -16},
        {"0x7fffffffffffffff", max},
        {"0x8000000000000000", {}, IntError::range},
        {"-0x8000000000000000", min},
        {"-0x8000000000000001", {}, IntError::range},
        {"0777777777777777777777", max},
        {"-01000000000000000000000", min},
        {"01000000000000000000000", {}, IntError::range},
        {"-9223372036854775808", min},
        {"9223372036854775808", {}, IntError::range},
        {"08", {}},
        {"09", {}},
        {"0x", {}},
        {"0X", {}},
        {"-0x", {}},
        {"0xg", {}},
        {"0x-1", {}},
        {"0x 1", {}},
        {"0b1", {}},  // only x/X picks a base other than octal after a 0
        {"0o7", {}},
        {"1_0", {}},
        {"0x_1", {}},
        {"0_7", {}},
        {"z", {}},
        {"-static", {}},
        {"", {}},
        {"+", {}},
        {" 80", {}},
        {"80 ", {}},
    };
    for (const auto& c : cases) {
        auto r = parseInt64(c.in, 0);
        if (c.value) {
            ASSERT_TRUE(r.has_value()) << c.in;
            EXPECT_EQ(*r, *c.value) << c.in;
        } else {
            ASSERT_FALSE(r.has_value()) << c.in;
            EXPECT_EQ(r.error(), c.error) << c.in;
        }
    }
}

TEST(ParseInt64, LettersAreDigitsOfHighBases) {
    // Letters count from 10 in either case, so z is 35 and "zZ" is 35 * 36 + 35 = 1295. A digit
    // must be below the base: g stands for 16 and is refused in base 16, just as 2 is in base 2.
    EXPECT_EQ(parseInt64("zZ", 36), 35 * 36 + 35);
    EXPECT_EQ(parseInt64("Ff", 16), 255);
    EXPECT_EQ(parseInt64("g", 16).error(), IntError::syntax);
    EXPECT_EQ(parseInt64("101", 2), 5);
    EXPECT_EQ(parseInt64("2", 2).error(), IntError::syntax);
}

TEST(IntErrorText, Texts) {
    EXPECT_EQ(intErrorText(IntError::syntax), "invalid syntax");
    EXPECT_EQ(intErrorText(IntError::range), "value out of range");
}

TEST(Decimal, Forms) {
    EXPECT_EQ(toDecimal(0), "0");
    EXPECT_EQ(toDecimal(-1), "-1");
    // The smallest value has no positive counterpart in int64_t, so it cannot be written by
    // negating it first.
    EXPECT_EQ(toDecimal(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
    // The text already in the string has to stay in front of the added digits.
    std::string out = ":";
    appendDecimal(out, 8043);
    EXPECT_EQ(out, ":8043");
}

TEST(AsciiCase, OnlyAsciiLettersFold) {
    // The bytes after the blank must come out unchanged: two that form a non-ASCII capital letter,
    // and the characters just before 'A' and 'a' and just after 'Z' and 'z'.
    EXPECT_EQ(asciiLower("Content-TYPE \xc3\x89@[`{"), "content-type \xc3\x89@[`{");
    EXPECT_TRUE(asciiEqualFold("Keep-Alive", "keep-ALIVE"));
    EXPECT_TRUE(asciiEqualFold("", ""));
    EXPECT_FALSE(asciiEqualFold("close", "closed"));
    EXPECT_FALSE(asciiEqualFold("@", "`"));  // 0x40 and 0x60 differ only in the case bit
    EXPECT_FALSE(asciiEqualFold("[", "{"));
    // These are the UTF-8 forms of one accented letter in both cases. Their second bytes differ
    // only in bit 0x20, which must not be ignored outside the ASCII letters.
    EXPECT_FALSE(asciiEqualFold("\xc3\x89", "\xc3\xa9"));
}

// Only the ends are trimmed, so the blank inside "ab c" stays. A second argument replaces the
// default set of characters, and text made only of such characters becomes empty.
TEST(Trim, Ends) {
    EXPECT_EQ(trim(" \t\r\nab c\n\r\t "), "ab c");
    EXPECT_EQ(trim(" \t "), "");
    EXPECT_EQ(trim(""), "");
    EXPECT_EQ(trim("\vx\v"), "\vx\v");  // vertical tab is not a blank here
    EXPECT_EQ(trim("--x--", "-"), "x");
}

TEST(HasToken, DelimitedCaseInsensitiveMatch) {
    struct Case {
        std::string value, token;
        bool want;
    };
    // A match must be bounded by a blank, a tab, a comma or an end of the value. Semicolons and
    // hyphens do not separate, so "close;q=1" and "foo-close" do not contain "close". An empty
    // token is not found.
    const Case cases[] = {
        {"close", "close", true},
        {"Close", "close", true},
        {"CLOSE", "close", true},
        {"keep-alive, close", "close", true},
        {"foo,close", "close", true},
        {"\tclose\t", "close", true},
        {"a close b", "close", true},
        {"closed", "close", false},
        {"xclose", "close", false},
        {"close;q=1", "close", false},
        {"foo-close", "close", false},
        {"closeclose, close", "close", true},  // a failed match does not end the search
        {"", "close", false},
        {"clos", "close", false},
        {"Keep-Alive", "keep-alive", true},
        {"upgrade,keep-alive", "keep-alive", true},
        {"100-Continue", "100-continue", true},
        {"100-continue2", "100-continue", false},
        {"x", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hasToken(c.value, c.token), c.want) << c.value << " / " << c.token;
}

// Blanks, tabs and commas separate words, but only commas separate elements. In "b\tc" two words
// share one element, so neither is marked, while "a;b=1" is one word and a whole element. A
// carriage return belongs to the word, and empty elements yield nothing.
TEST(EachWord, WordsAndWhetherEachIsAWholeElement) {
    struct Case {
        std::string value, words;
    };
    // A word that is a whole element is marked with a '*'.
    const Case cases[] = {
        {"", ""},
        {" ,\t, ", ""},
        {"close", "close*"},
        {" a , b\tc,d ", "a* b c d*"},
        {"a;b=1 ,,x", "a;b=1* x*"},
        {"\rx y\r", "\rx y\r"},
    };
    for (const auto& c : cases) {
        std::string got;
        eachWord(c.value, [&](std::string_view word, bool whole) {
            // The blank goes in front of each word but the first, so the result has none at its
            // end.
            got.append(got.empty() ? "" : " ").append(word).append(whole ? "*" : "");
            return true;
        });
        EXPECT_EQ(got, c.words) << testing::PrintToString(c.value);
    }
    // Returning false ends the walk: the callback gives true for "a" (1 < 2) and false for "b" (2
    // < 2), so "c" is not visited, the count stays at 2, and the walk itself reports false.
    int seen = 0;
    EXPECT_FALSE(eachWord("a b c", [&](std::string_view, bool) { return ++seen < 2; }));
    EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace staticd

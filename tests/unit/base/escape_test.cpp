/*
 * Checks the escapers for URL paths, relative references, raw high bytes and HTML text against
 * tables of inputs and exact outputs. The tests share no state. The functions that append are
 * given a string that already holds text, which shows that they extend it and leave the earlier
 * part alone.
 */
#include "base/escape.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace staticd {
namespace {

TEST(EscapeUrlPath, SafeSetAndUpperCaseHex) {
    struct Case {
        std::string in, want;
    };
    // Encoding works byte by byte: the two bytes c3 a9 become %C3%A9. The input with a zero byte
    // states its length, since a plain literal would end at that byte.
    const Case cases[] = {
        {"", ""},
        {"/a/b.txt", "/a/b.txt"},
        {"AZaz09-._~$&+,/:;=@", "AZaz09-._~$&+,/:;=@"},
        {"my file.txt", "my%20file.txt"},
        {"a<b.txt", "a%3Cb.txt"},
        {"why?.txt", "why%3F.txt"},
        {"c#.txt", "c%23.txt"},
        {"100%.txt", "100%25.txt"},
        {"x\"y", "x%22y"},
        {"it's/", "it%27s/"},
        {"*", "%2A"},
        {"!()", "%21%28%29"},
        {"[]{}|\\^`", "%5B%5D%7B%7D%7C%5C%5E%60"},
        {"caf\xc3\xa9", "caf%C3%A9"},
        {std::string("\0\x01\x1f\x7f\xff", 5), "%00%01%1F%7F%FF"},
        {"a\nb\r", "a%0Ab%0D"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(escapeUrlPath(c.in), c.want) << c.in;
}

TEST(EscapeUrlPath, EveryByteIsKeptOrEncoded) {
    // Written out by hand, so the expectation does not lean on the library's own set.
    const std::string safe =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~$&+,/:;=@";
    for (int b = 0; b < 256; ++b) {
        std::string in(1, static_cast<char>(b));
        std::string out = escapeUrlPath(in);
        if (safe.find(static_cast<char>(b)) != std::string::npos) {
            EXPECT_EQ(out, in) << b;
        } else {
            // Room for three characters and the terminator: byte 10 gives "%0A".
            char want[4];
            std::snprintf(want, sizeof want, "%%%02X", b);
            EXPECT_EQ(out, want) << b;
        }
    }
}

TEST(PercentEncoded, AppendsOverAnySetInEitherCase) {
    std::string out = "x=";
    // No extra bytes are added to the letters and digits, so even '/' falls outside the set and
    // becomes %2F.
    const ByteSet digits = alphanumericPlus("");
    appendPercentEncoded(out, "a b/\xe9", digits);
    EXPECT_EQ(out, "x=a%20b%2F%E9");
    appendPercentEncoded(out, "\xe9", digits, lowerHexDigits);
    EXPECT_EQ(out, "x=a%20b%2F%E9%e9");
}

TEST(PercentEncoded, RecognisesExactlyTheEncoding) {
    struct Case {
        std::string_view text, decoded;
        bool same;
    };
    // The last four cases are near misses: an escape cut short, a text that encodes one byte too
    // many, one that ends a byte early, and a differing plain byte.
    const Case cases[] = {
        {"", "", true},
        {"/a/b", "/a/b", true},
        {"/a%20b", "/a b", true},
        {"/caf%C3%A9", "/caf\xc3\xa9", true},
        {"/caf%c3%a9", "/caf\xc3\xa9", false},  // lower-case digits
        {"/%61", "/a", false},                  // an escape the encoder never makes
        {"/a b", "/a b", false},
        {"/a%2", "/a ", false},
        {"/a%20", "/a", false},
        {"/a", "/a ", false},
        {"/ab", "/ac", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isPercentEncodingOf(c.text, c.decoded, urlPathSafe), c.same) << c.text;
}

TEST(RelativeReference, ColonGetsDotSlashInFront) {
    struct Case {
        std::string_view name, want;
    };
    // Without "./" in front, a reader of the link would take "a:" for a URL scheme. The colon
    // itself is not encoded, and an empty name adds nothing.
    const Case cases[] = {
        {"a.txt", "a.txt"},     {"a:b", "./a:b"}, {"my dir", "my%20dir"},
        {"x:y z", "./x:y%20z"}, {"", ""},
    };
    for (const auto& c : cases) {
        std::string out = "../";
        appendRelativeReference(out, c.name, urlPathSafe);
        EXPECT_EQ(out, "../" + std::string(c.want)) << c.name;
    }
}

TEST(PercentEncodeHighBytes, OnlyHighBytesWithLowerCaseHex) {
    struct Case {
        std::string in, want;
    };
    // 0x7f is the last byte kept and 0x80 the first encoded. Spaces, quotes, control bytes and an
    // existing %20 pass through, unlike in escapeUrlPath.
    const Case cases[] = {
        {"", ""},
        {"/b?x=1", "/b?x=1"},
        {"/a b?c=%20&d=\"<>\"#f", "/a b?c=%20&d=\"<>\"#f"},
        {std::string("\0\x7f", 2), std::string("\0\x7f", 2)},
        {"caf\xc3\xa9", "caf%c3%a9"},
        {"\x80\xff", "%80%ff"},
        {"/\xe6\x97\xa5/", "/%e6%97%a5/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(percentEncodeHighBytes(c.in), c.want) << c.in;
}

TEST(EscapeHtmlText, FiveCharactersInOnePass) {
    struct Case {
        std::string in, want;
    };
    // Quotes turn into the numeric references &#34; and &#39;. High and control bytes stay as they
    // are, including the zero byte that the explicit length of 8 brings into the last case.
    const Case cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"R&D.txt", "R&amp;D.txt"},
        {"a<b.txt", "a&lt;b.txt"},
        {"a>b", "a&gt;b"},
        {"x\"y", "x&#34;y"},
        {"it's/", "it&#39;s/"},
        {"&amp;", "&amp;amp;"},  // an existing entity is escaped again
        {"<a href=\"x\">", "&lt;a href=&#34;x&#34;&gt;"},
        {std::string("caf\xc3\xa9\x01\n\0", 8), std::string("caf\xc3\xa9\x01\n\0", 8)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(escapeHtmlText(c.in), c.want) << c.in;

    // The "<a>" already in the string must stay markup; just the appended "&" is escaped.
    std::string out = "<a>";
    appendEscapedHtmlText(out, "&");
    EXPECT_EQ(out, "<a>&amp;");
}

}  // namespace
}  // namespace staticd

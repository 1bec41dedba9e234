/*
 * Runs storedMediaType and parseMediaType over tables of input and expected result, so a new case
 * is one more row. The first table fixes which types are rewritten before they are kept, the
 * second which texts the grammar accepts, and the last test what a successful parse reports.
 * Failure is an empty result in both functions, tested through has_value.
 */
#include "mediatypes/media_type.h"

#include <gtest/gtest.h>

namespace staticd {
namespace {

// Only types written with a lower-case "text/" are rewritten: "text/X-Foo" becomes "text/x-foo;
// charset=utf-8", while "TEXT/plain" and "image/SVG+xml" come back byte for byte. A charset
// parameter in any case, or in the extended charset* form, also leaves the text untouched.
TEST(StoredMediaType, NormalisesPlainTextTypesOnly) {
    struct Case {
        std::string_view type;
        std::string_view stored;
    };
    const Case cases[] = {
        {"text/plain", "text/plain; charset=utf-8"},
        {"text/X-Foo", "text/x-foo; charset=utf-8"},
        {"text/plain;", "text/plain; charset=utf-8"},
        {"TEXT/plain", "TEXT/plain"},
        {"Text/Plain", "Text/Plain"},
        {"text/html;charset=ISO-8859-1", "text/html;charset=ISO-8859-1"},
        {"text/html; CHARSET=\"latin1\"", "text/html; CHARSET=\"latin1\""},
        {"text/plain;charset*=utf-8''x", "text/plain;charset*=utf-8''x"},
        // Other parameters stay, and the charset is added after them.
        {"text/HTML;Level=1;q=\"a b\"", "text/html; Level=1; q=\"a b\"; charset=utf-8"},
        {"image/SVG+xml", "image/SVG+xml"},
        {"application", "application"},
        {"application/x-foo;a=1", "application/x-foo;a=1"},
    };
    for (const Case& c : cases) {
        auto stored = storedMediaType(c.type);
        // ASSERT ends the test here, because reading *stored from an empty result would be
        // undefined.
        ASSERT_TRUE(stored.has_value()) << c.type;
        EXPECT_EQ(*stored, c.stored);
    }
}

TEST(ParseMediaType, Grammar) {
    struct Case {
        std::string_view text;
        bool parses;
    };
    // Empty parameters between semicolons are accepted, but a name repeated in another case is
    // not, so "a=1;A=2" fails. Numbered sections take no leading zero: "title*10" parses and
    // "title*01" does not.
    const Case cases[] = {
        {"image/png", true},
        {" image/png ; a=b ;c = \"d\\\"e\"; ", true},
        {"x.y-z+w/a_b!#$%&'*^`|~", true},
        {"text/plain;a=1;;b=2", true},
        {"text/plain;title*=us-ascii'en-us'This%20is%2a", true},
        {"text/plain;title*=''", true},
        {"text/plain;title*0*=us-ascii'en'a%20;title*1*=b%2F;title*2=\"c\"", true},
        {"text/plain;title*0=a;title*10=b", true},
        {"", false},
        {"   ", false},
        {"/", false},
        {"image/", false},
        {"/png", false},
        {"image/png/x", false},
        {"image /png", false},
        {"image/png x", false},
        {"ima(ge/png", false},
        {"image/p,ng", false},
        {"image/pñg", false},
        {"image/png;", true},
        {"text/plain;charset", false},
        {"text/plain;=x", false},
        {"text/plain;a=", false},
        {"text/plain;a=\"open", false},
        {"text/plain;a=\"line\nbreak\"", false},
        {"text/plain;a=\"escaped\\\nbreak\"", false},
        {"text/plain;a=\"open\\\"", false},
        {"text/plain;a=\"\\\"\\\\\"", true},
        {"text/plain;a=b c", false},
        {"text/plain;a=(b)", false},
        {"text/plain;a=1;A=2", false},
        {"text/plain;*=x", false},
        {"text/plain;title*=noquotes", false},
        {"text/plain;title*=us'en'%G0", false},
        {"text/plain;title*=us'en'%2", false},
        {"text/plain;title*=\"us'en'x\"", false},
        {"text/plain;title*01=x", false},
        {"text/plain;title*x=y", false},
        {"text/plain;title*1*=us'en'x", false},
        {"text/plain;title**=x", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseMediaType(c.text).has_value(), c.parses) << ::testing::PrintToString(c.text);
}

TEST(ParseMediaType, Parts) {
    auto parts = parseMediaType("Text/HTML ; Charset*0=utf-8 ;level=2");
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(parts->type, "Text");
    EXPECT_EQ(parts->subtype, "HTML");
    // Case is kept and the blanks around each parameter are dropped. The sectioned name Charset*0
    // is enough to set hasCharset.
    EXPECT_EQ(parts->parameters, (std::vector<std::string_view>{"Charset*0=utf-8", "level=2"}));
    EXPECT_TRUE(parts->hasCharset);
}

}  // namespace
}  // namespace staticd

/*
 * Checks the HTML line written for one directory entry, where the same name is escaped in two
 * ways: percent-escaped as the link target and HTML-escaped as the visible text.
 */
#include "handlers/list_directory.h"

#include <gtest/gtest.h>

namespace staticd {
namespace {

TEST(ListingLine, EscapesTargetAndText) {
    struct Case {
        std::string_view name;
        // A directory gets a slash at the end of both target and text.
        bool directory;
        std::string_view target;
        std::string_view text;
    };
    const Case cases[] = {
        {"a.txt", false, "a.txt", "a.txt"},
        {"sub", true, "sub/", "sub/"},
        {"my file.txt", false, "my%20file.txt", "my file.txt"},
        {"a<b.txt", false, "a%3Cb.txt", "a&lt;b.txt"},
        {"R&D.txt", false, "R%26D.txt", "R&amp;D.txt"},
        {"a&copy.txt", false, "a%26copy.txt", "a&amp;copy.txt"},
        {"d&amp", true, "d%26amp/", "d&amp;amp/"},
        {"x&lt;y:z", false, "./x%26lt;y:z", "x&amp;lt;y:z"},
        {"why?.txt", false, "why%3F.txt", "why?.txt"},
        {"c#.txt", false, "c%23.txt", "c#.txt"},
        {"100%.txt", false, "100%25.txt", "100%.txt"},
        {"x\"y", false, "x%22y", "x&#34;y"},
        {"it's", true, "it%27s/", "it&#39;s/"},
        {"a:b", false, "./a:b", "a:b"},
        {"a:b", true, "./a:b/", "a:b/"},
        {"*", false, "*", "*"},
        {"*", true, "%2A/", "*/"},
        {"**", false, "%2A%2A", "**"},
        {"caf\xc3\xa9", false, "caf%C3%A9", "caf\xc3\xa9"},
        {".profile", false, ".profile", ".profile"},
        {"tab\there", false, "tab%09here", "tab\there"},
        {"a>b", false, "a%3Eb", "a&gt;b"},
    };
    for (const Case& c : cases) {
        // Starts empty for each case, because the function appends to what is there.
        std::string line;
        appendListingLine(line, c.name, c.directory);
        std::string want =
            "<a href=\"" + std::string(c.target) + "\">" + std::string(c.text) + "</a>\n";
        EXPECT_EQ(line, want) << "name " << c.name;
    }
}

}  // namespace
}  // namespace staticd

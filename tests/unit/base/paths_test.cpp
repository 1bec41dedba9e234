/*
 * Checks path handling that works on text alone, with no file system access: cleaning a path,
 * joining a cleaned name to a root, and taking the last element. The join is a helper in this test
 * that calls the cleaning function twice, so its table tests how the two passes combine.
 */
#include "base/paths.h"

#include <gtest/gtest.h>

#include <string>

namespace staticd {
namespace {

// In a rooted path ".." at the top is dropped, as there is nothing above "/". Only elements that
// are exactly "." or ".." are special, so "...", "..b" and "c.." stay as ordinary names.
TEST(CleanLexically, RootedPaths) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"/", "/"},
        {"//", "/"},
        {"///a", "/a"},
        {"//a", "/a"},
        {"/a/../b", "/b"},
        {"/a/./", "/a"},
        {"/a/b/", "/a/b"},
        {"/a//b///c", "/a/b/c"},
        {"/.", "/"},
        {"/./.", "/"},
        {"/..", "/"},
        {"/../..", "/"},
        {"/../a", "/a"},
        {"/a/..", "/"},
        {"/a/b/../../..", "/"},
        {"/a/b/c/../../d", "/a/d"},
        {"/abc/../x", "/x"},
        {"/a/bc/..", "/a"},
        {"/...", "/..."},
        {"/.../a/..b/c..", "/.../a/..b/c.."},
        {"/.hidden", "/.hidden"},
        {"/a/.b/..", "/a"},
        {"/srv/http//a/b", "/srv/http/a/b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cleanLexically(c.in), c.want) << c.in;
}

// A relative path keeps each ".." that has no name left to cancel: in "a/../../b" the first one
// removes "a" and the second stays, giving "../b". A path that cancels out entirely becomes ".",
// not an empty string.
TEST(CleanLexically, RelativePaths) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"", "."},
        {".", "."},
        {"./", "."},
        {"./.", "."},
        {"a", "a"},
        {"a/", "a"},
        {"./a", "a"},
        {"a//b", "a/b"},
        {"a/./b/.", "a/b"},
        {"a/..", "."},
        {"a/b/../..", "."},
        {"..", ".."},
        {"../", ".."},
        {"../..", "../.."},
        {"a/../../b", "../b"},
        {"../a/..", ".."},
        {"../../a/../b", "../../b"},
        {"abc/def/../../..", ".."},
        {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
        {"x/ab/..", "x"},
        {"...", "..."},
        {"..a/b..", "..a/b.."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cleanLexically(c.in), c.want) << c.in;
}

// The lookup path under a root: the name is rooted and cleaned first, then
// joined to the root text and cleaned again.
std::string underRoot(std::string root, const std::string& name) {
    // An empty root has to become "." first, or the added slash would turn it into "/". With it,
    // "/a" is joined as ".//a" and cleaned to "a".
    if (root.empty()) root = ".";
    // Cleaning the name as a rooted path first keeps it below the root: "/../../etc/passwd"
    // becomes "/etc/passwd" before the join. Joined uncleaned to "/srv/http", its ".." elements
    // would cancel the root itself and leave "/etc/passwd".
    return cleanLexically(root + "/" + cleanLexically("/" + name));
}

TEST(CleanLexically, JoinedUnderARoot) {
    struct Case {
        std::string root, name, want;
    };
    const Case cases[] = {
        {"/srv/http", "/a/b", "/srv/http/a/b"},
        {"/srv/http", "/", "/srv/http"},
        {"/srv/http/", "/index.html", "/srv/http/index.html"},
        {"/srv/http", "/../../etc/passwd", "/srv/http/etc/passwd"},
        {"/srv/http", "/a/../../b", "/srv/http/b"},
        {"/", "/a", "/a"},
        {"", "/a", "a"},
        {"", "/", "."},
        {"", "/..", "."},
        {".", "/a/", "a"},
        {"sub/dir", "/../x", "sub/dir/x"},
        {"../up", "/a", "../up/a"},
        {"..", "/", ".."},
        {"./www/../site", "/f", "site/f"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(underRoot(c.root, c.name), c.want) << c.root << " + " << c.name;
}

// Trailing slashes are ignored, but the path is not cleaned: "a/." gives "." and "/.." gives "..".
// An empty path gives "." and one of slashes alone gives "/".
TEST(BaseName, Forms) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"", "."},
        {"/", "/"},
        {"///", "/"},
        {"/a/b/", "b"},
        {"/a/b", "b"},
        {"/a//", "a"},
        {"a", "a"},
        {"a/", "a"},
        {"docs", "docs"},
        {"/sub/index.html", "index.html"},
        {"/my dir", "my dir"},
        {".", "."},
        {"a/.", "."},
        {"/..", ".."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(baseName(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace staticd

/*
 * Runs one table through both the path cleaner and the check for an already clean path, which must
 * agree: a path is clean exactly when cleaning leaves it unchanged.
 */
#include "handlers/clean_request_path.h"

#include <gtest/gtest.h>

namespace staticd {
namespace {

TEST(CleanRequestPath, Cases) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    // A trailing slash survives cleaning: "/a/b/.." gives "/a" but "/a/b/../" gives "/a/".
    const Case cases[] = {
        {"", "/"},         {"/", "/"},
        {"a", "/a"},       {"a/", "/a/"},
        {"/a/../b", "/b"}, {"//a", "/a"},
        {"/a/./", "/a/"},  {"/..", "/"},
        {"/../", "/"},     {"/../a/..", "/"},
        {"/a/", "/a/"},    {"/a//", "/a/"},
        {"/a/b/..", "/a"}, {"/a/b/../", "/a/"},
        {"/.", "/"},       {"/./", "/"},
        {"/...", "/..."},  {"/.a/..b/", "/.a/..b/"},
        {"///", "/"},      {"/a/../../b/./c//d", "/b/c/d"},
        {"..", "/"},       {std::string_view("/a\0b/..", 7), "/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cleanRequestPath(c.in), c.out) << "input " << c.in;
        EXPECT_EQ(isCleanRequestPath(c.in), c.in == c.out) << "input " << c.in;
    }
}

}  // namespace
}  // namespace staticd

/*
 * Checks the text of a redirect target, built from the parts of the request's URL and a cleaned
 * path that takes the place of the requested one. Each part has its own escaping rule, so the
 * cases vary one part at a time.
 */
#include "handlers/router.h"

#include <gtest/gtest.h>

#include "server/http_request.h"

namespace staticd {
namespace {

TEST(RedirectTarget, Serialisation) {
    struct Case {
        const char* what;
        RequestUrl url;
        std::string_view cleanPath;
        std::string_view want;
    };
    // Without scheme and host the result starts at the path. The flag keeps a "?" that has no
    // query after it.
    auto origin = [](std::string rawQuery, bool lone = false) {
        RequestUrl u;
        u.rawQuery = std::move(rawQuery);
        u.loneQuestionMark = lone;
        return u;
    };
    auto absolute = [](std::string scheme, std::string host) {
        RequestUrl u;
        u.scheme = std::move(scheme);
        u.host = std::move(host);
        return u;
    };
    RequestUrl withUser = absolute("http", "h");
    // The name and password hold the characters that would otherwise end their part, so these must
    // be escaped.
    withUser.user = UserInfo{"a b@/?:", std::string("p:w@")};
    RequestUrl nameOnly = absolute("http", "h");
    nameOnly.user = UserInfo{"n", std::nullopt};
    RequestUrl opaque;
    opaque.scheme = "http";
    opaque.opaque = "foo";
    opaque.rawQuery = "q";

    // The path comes in unescaped and is escaped here, so "#" becomes %23, while the query is
    // copied byte for byte. An opaque part drops both the "//" and the path.
    const Case cases[] = {
        {"origin with query", origin("x=1"), "/b", "/b?x=1"},
        {"lone question mark", origin("", true), "/b", "/b?"},
        {"query kept raw", origin("a%20b#f\xc3\xa9"), "/b", "/b?a%20b#f\xc3\xa9"},
        {"path escaped", origin(""), "/x y/#?\xc3\xa9", "/x%20y/%23%3F%C3%A9"},
        {"path safe bytes", origin(""), "/a!/-._~$&+,:;=@", "/a%21/-._~$&+,:;=@"},
        {"absolute", absolute("http", "example.com:8080"), "/b", "http://example.com:8080/b"},
        {"host escaped", absolute("http", "a b%\xc3\xa9[::1]!\"<>"), "/",
         "http://a%20b%25%C3%A9[::1]!\"<>/"},
        {"user info", withUser, "/", "http://a%20b%40%2F%3F%3A:p%3Aw%40@h/"},
        {"user name only", nameOnly, "/", "http://n@h/"},
        {"opaque replaces path", opaque, "/", "http:foo?q"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(serializeRedirectTarget(c.url, c.cleanPath), c.want) << c.what;
}

}  // namespace
}  // namespace staticd

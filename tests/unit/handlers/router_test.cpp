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
    withUser.user = UserInfo{"a b@/?:", std::string("p:w@")};
    RequestUrl nameOnly = absolute("http", "h");
    nameOnly.user = UserInfo{"n", std::nullopt};
    RequestUrl opaque;
    opaque.scheme = "http";
    opaque.opaque = "foo";
    opaque.rawQuery = "q";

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

HttpRequest request(std::string_view method, std::string_view path, std::string_view host = "") {
    HttpRequest r;
    r.method = method;
    r.url.path.assign(path);
    r.host = host;
    return r;
}

struct NullHandler : RequestHandler {
    Task<void> serveRequest(ResponseWriter&, HttpRequest&) override { co_return; }
};

TEST(Router, SelectHandler) {
    NullHandler root, sub, exact;
    Router router;
    router.registerRoute("/", root);
    router.registerRoute("/sub/", sub);
    router.registerRoute("/exact", exact);

    struct Case {
        std::string_view method;
        std::string_view path;
        Router::Answer answer;
        RequestHandler* handler;
        std::string_view pattern;
        std::string_view target;
    };
    using A = Router::Answer;
    const Case cases[] = {
        {"GET", "/", A::route, &root, "/", ""},
        {"GET", "/x/y", A::route, &root, "/", ""},
        {"GET", "/sub", A::route, &root, "/", ""},
        {"GET", "/sub/", A::route, &sub, "/sub/", ""},
        {"GET", "/sub/a", A::route, &sub, "/sub/", ""},
        {"GET", "/exact", A::route, &exact, "/exact", ""},
        {"GET", "/exact/", A::route, &root, "/", ""},
        {"GET", "/a/../sub/b", A::redirect, nullptr, "/sub/", "/sub/b"},
        {"POST", "//a", A::redirect, nullptr, "/", "/a"},
        {"GET", "", A::redirect, nullptr, "/", "/"},
        {"CONNECT", "/a/../b", A::route, &root, "/", ""},
        {"CONNECT", "", A::notFound, nullptr, "", ""},
    };
    for (const Case& c : cases) {
        Router::Selection s = router.selectHandler(request(c.method, c.path));
        EXPECT_EQ(s.answer, c.answer) << c.method << " " << c.path;
        EXPECT_EQ(s.handler, c.handler) << c.method << " " << c.path;
        EXPECT_EQ(s.pattern, c.pattern) << c.method << " " << c.path;
        EXPECT_EQ(s.redirectTarget, c.target) << c.method << " " << c.path;
    }
}

TEST(Router, TheLongestMatchWinsInAnyRegistrationOrderAndAPatternRegisteredAgainIsReplaced) {
    NullHandler deep, root, first, second;
    Router router;
    router.registerRoute("/sub/deep/", deep);
    router.registerRoute("/", root);
    router.registerRoute("/sub/", first);
    router.registerRoute("/sub/", second);
    EXPECT_EQ(router.selectHandler(request("GET", "/sub/deep/x")).handler, &deep);
    EXPECT_EQ(router.selectHandler(request("GET", "/sub/x")).handler, &second);
    EXPECT_EQ(router.selectHandler(request("GET", "/x")).handler, &root);
}

TEST(Router, HostPatternsComeFirst) {
    NullHandler any, hosted;
    Router router;
    router.registerRoute("/", any);
    router.registerRoute("example.com/", hosted);
    EXPECT_EQ(router.selectHandler(request("GET", "/a", "example.com")).handler, &hosted);
    EXPECT_EQ(router.selectHandler(request("GET", "/a", "other")).handler, &any);
}

TEST(Router, EmptyPatternMatchesNothing) {
    NullHandler h;
    Router router;
    router.registerRoute("", h);
    EXPECT_EQ(router.selectHandler(request("CONNECT", "")).answer, Router::Answer::notFound);
}

}  // namespace
}  // namespace staticd

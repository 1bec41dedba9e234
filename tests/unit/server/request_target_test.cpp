/*
 * Runs tables of request targets through parseRequestTarget and compares the resulting RequestUrl,
 * field by field, with what each row expects. A row either lists the fields that should be set,
 * with those left out expected empty, or says that the target must be refused. The tables cover
 * paths and queries, targets with a scheme, the characters a host may hold, and the authority form
 * selected by the parser's third argument. The loops parse into a fresh RequestUrl for each row,
 * so no field carries over from the row before.
 */
#include "server/request_target.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace staticd {
namespace {

using namespace std::string_literals;

// Every member has an initialiser so that designated initialisers may omit it.
struct Expected {
    std::string scheme{};
    // What follows the scheme's colon when it doesn't start with a slash, up to the '?'. It is not
    // decoded: "a:%zz" succeeds and gives "%zz".
    std::string opaque{};
    std::string host{};
    std::string path{};
    // Set only when encoding path again would not give back the received bytes. "/a%20b" leaves it
    // empty, while "/a%2fb" keeps "/a%2fb" because path alone can't tell that slash from a
    // separator.
    std::string rawPath{};
    std::string rawQuery{};
    bool lone = false;
    std::optional<std::string> user{};
    std::optional<std::string> password{};
};

struct Case {
    std::string target;
    std::optional<Expected> want;  // nullopt: the target fails
};

// Returns void because ASSERT_EQ needs it. A failed assertion here leaves only this helper, so the
// calling loop goes on to its next row.
void expectUrl(const RequestUrl& u, const Expected& e, const std::string& target) {
    SCOPED_TRACE(target);
    EXPECT_EQ(u.scheme, e.scheme);
    EXPECT_EQ(u.opaque, e.opaque);
    EXPECT_EQ(u.host, e.host);
    EXPECT_EQ(u.path, e.path);
    EXPECT_EQ(u.rawPath, e.rawPath);
    EXPECT_EQ(u.rawQuery, e.rawQuery);
    EXPECT_EQ(u.loneQuestionMark, e.lone);
    // Must stop the helper on a mismatch, since the block below dereferences e.user after testing
    // only u.user.
    ASSERT_EQ(u.user.has_value(), e.user.has_value());
    if (u.user) {
        EXPECT_EQ(u.user->name, *e.user);
        EXPECT_EQ(u.user->password, e.password);
    }
}

TEST(RequestTarget, OriginForm) {
    // The "/%00" row needs the s suffix on its expected path: a plain literal would be cut at the
    // NUL and compare as "/". A leading "//" starts a path here, not a host, and a malformed
    // escape is refused in the path but kept as received in the query.
    const Case cases[] = {
        {"/", Expected{.path = "/"}},
        {"*", Expected{.path = "*"}},
        {"/a/b.html", Expected{.path = "/a/b.html"}},
        // An escape of a safe byte, or a lower-case escape, does not survive
        // re-encoding, so the received form is kept.
        {"/a%2fb", Expected{.path = "/a/b", .rawPath = "/a%2fb"}},
        {"/a%2Fb", Expected{.path = "/a/b", .rawPath = "/a%2Fb"}},
        {"/%41", Expected{.path = "/A", .rawPath = "/%41"}},
        {"/a%20b", Expected{.path = "/a b"}},
        {"/a%3Fb", Expected{.path = "/a?b"}},
        {"/a%3fb", Expected{.path = "/a?b", .rawPath = "/a%3fb"}},
        {"/%00", Expected{.path = "/\0"s}},
        {"/%FF%fe", Expected{.path = "/\xff\xfe", .rawPath = "/%FF%fe"}},
        // Bytes that would be escaped but arrived bare.
        {"/a b", Expected{.path = "/a b", .rawPath = "/a b"}},
        {"/\xc3\xa9", Expected{.path = "/\xc3\xa9", .rawPath = "/\xc3\xa9"}},
        {"/a+b", Expected{.path = "/a+b"}},
        {"/a?", Expected{.path = "/a", .lone = true}},
        {"/a??", Expected{.path = "/a", .rawQuery = "?"}},
        {"/a?x=1&y", Expected{.path = "/a", .rawQuery = "x=1&y"}},
        {"/a?x?", Expected{.path = "/a", .rawQuery = "x?"}},
        {"/a?%zz", Expected{.path = "/a", .rawQuery = "%zz"}},
        {"//x/y", Expected{.path = "//x/y"}},
        {"/a:b@c", Expected{.path = "/a:b@c"}},
        {"", std::nullopt},
        {"foo", std::nullopt},
        {"?x", std::nullopt},
        {"1http://h/", std::nullopt},
        {":foo", std::nullopt},
        {"%zz", std::nullopt},
        {"/a%zz", std::nullopt},
        {"/a%2", std::nullopt},
        {"/a%", std::nullopt},
        {"**", std::nullopt},
    };
    for (const auto& c : cases) {
        RequestUrl u;
        bool ok = parseRequestTarget(c.target, u);
        // Ends the whole test at the first wrong verdict, which also guarantees that want holds a
        // value when it is dereferenced below.
        ASSERT_EQ(ok, c.want.has_value()) << c.target;
        if (ok) expectUrl(u, *c.want, c.target);
    }
}

TEST(RequestTarget, AbsoluteAndOpaqueForms) {
    // The last '@' ends the user part and the first ':' within it starts the password: "a@b:c@h"
    // gives user "a@b" and password "c", and "u%20v:p:q@h" gives "u v" and "p:q". Both are
    // decoded, so a bad escape in either refuses the target.
    const Case cases[] = {
        {"http://example.com/x", Expected{.scheme = "http", .host = "example.com", .path = "/x"}},
        {"HTTP://Example.COM:8080", Expected{.scheme = "http", .host = "Example.COM:8080"}},
        {"h2c+x-y.z://h/", Expected{.scheme = "h2c+x-y.z", .host = "h", .path = "/"}},
        {"http://h?q", Expected{.scheme = "http", .host = "h", .rawQuery = "q"}},
        {"http://h/p?", Expected{.scheme = "http", .host = "h", .path = "/p", .lone = true}},
        {"http:///p", Expected{.scheme = "http", .path = "/p"}},
        {"http:/p", Expected{.scheme = "http", .path = "/p"}},
        {"http:", Expected{.scheme = "http"}},
        {"mailto:a@b?s", Expected{.scheme = "mailto", .opaque = "a@b", .rawQuery = "s"}},
        {"a:b", Expected{.scheme = "a", .opaque = "b"}},
        {"a:%zz", Expected{.scheme = "a", .opaque = "%zz"}},
        {"http://u:p@h/",
         Expected{.scheme = "http", .host = "h", .path = "/", .user = "u", .password = "p"}},
        {"http://a@b:c@h/",
         Expected{.scheme = "http", .host = "h", .path = "/", .user = "a@b", .password = "c"}},
        {"http://u%20v:p:q@h",
         Expected{.scheme = "http", .host = "h", .user = "u v", .password = "p:q"}},
        {"http://u@h", Expected{.scheme = "http", .host = "h", .user = "u"}},
        {"http://u:@h", Expected{.scheme = "http", .host = "h", .user = "u", .password = ""}},
        {"http://@h", Expected{.scheme = "http", .host = "h", .user = ""}},
        {"http://u%zz@h", std::nullopt},
        {"http://u:%4@h", std::nullopt},
    };
    for (const auto& c : cases) {
        RequestUrl u;
        bool ok = parseRequestTarget(c.target, u);
        ASSERT_EQ(ok, c.want.has_value()) << c.target;
        if (ok) expectUrl(u, *c.want, c.target);
    }
}

TEST(RequestTarget, HostRules) {
    struct HostCase {
        std::string host;
        std::optional<std::string> decoded;
    };
    // Outside a zone, escapes are accepted only for non-ASCII bytes and '%', so "%41" is refused
    // although it spells a plain 'A'. After a bracketed address only a colon with digits, or with
    // nothing, may follow, whereas "h:x" passes. The last ']' closes the address, as "[a]b]"
    // shows. In "[fe80::1%25%65n%200]" the zone decodes piecewise: "%25" to '%', "%65" to 'e',
    // "%20" to a space, giving "%en 0".
    const HostCase cases[] = {
        {"a-b.c_d~e!$&'()*+,;=:[]<>\"", "a-b.c_d~e!$&'()*+,;=:[]<>\""},
        {"h:80", "h:80"},
        {"h:x", "h:x"},
        {"\xc3\xa9.example", "\xc3\xa9.example"},
        {"%c3%A9.x", "\xc3\xa9.x"},
        {"a%25b", "a%b"},
        {"%41", std::nullopt},
        {"%2", std::nullopt},
        {"a b", std::nullopt},
        {"a{b", std::nullopt},
        {"a\\b", std::nullopt},
        {"a\x01", std::nullopt},
        {"[::1]", "[::1]"},
        {"[::1]:8080", "[::1]:8080"},
        {"[::1]:", "[::1]:"},
        {"[::1]x", std::nullopt},
        {"[::1]:8x", std::nullopt},
        {"[::1", std::nullopt},
        {"[a]b]", "[a]b]"},
        // A zone may escape host bytes, a space and '%'; before it only
        // non-ASCII escapes and "%25" are allowed.
        {"[fe80::1%25en0]:80", "[fe80::1%en0]:80"},
        {"[fe80::1%25%65n%200]", "[fe80::1%en 0]"},
        {"[fe80::1%25a%25b]", "[fe80::1%a%b]"},
        {"[fe80::1%25a%2Bb]", "[fe80::1%a+b]"},
        {"[fe80::1%25a%2Fb]", std::nullopt},
        {"[fe80::1%25a%7Bb]", std::nullopt},
        {"[fe80::1%25a b]", std::nullopt},
        {"[fe80::%41%25x]", std::nullopt},
        {"[fe80::1%en0]", std::nullopt},
        {"[::1]:8%25", std::nullopt},
    };
    for (const auto& c : cases) {
        RequestUrl u;
        // The trailing path shows that the host ends at the slash, whatever characters it holds.
        std::string target = "http://" + c.host + "/p";
        bool ok = parseRequestTarget(target, u);
        ASSERT_EQ(ok, c.decoded.has_value()) << c.host;
        if (ok) {
            EXPECT_EQ(u.host, *c.decoded) << c.host;
            EXPECT_EQ(u.path, "/p");
        }
    }
}

TEST(RequestTarget, ConnectAuthorityForm) {
    // An empty target succeeds here with all fields empty, though the origin form refuses it.
    // User, path and query are still split off as in a full URL.
    const Case cases[] = {
        {"example:443", Expected{.host = "example:443"}},
        {"example:443/x", Expected{.host = "example:443", .path = "/x"}},
        {"u:p@example:443", Expected{.host = "example:443", .user = "u", .password = "p"}},
        {"[::1]:443", Expected{.host = "[::1]:443"}},
        {"h?q", Expected{.host = "h", .rawQuery = "q"}},
        {"", Expected{}},
        {"a b:1", std::nullopt},
    };
    for (const auto& c : cases) {
        RequestUrl u;
        // Without the true argument, "example:443" would read as a scheme and an opaque part, as
        // "a:b" does above.
        bool ok = parseRequestTarget(c.target, u, true);
        ASSERT_EQ(ok, c.want.has_value()) << c.target;
        if (ok) expectUrl(u, *c.want, c.target);
    }
}

}  // namespace
}  // namespace staticd

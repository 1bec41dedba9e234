// The router on the wire: OPTIONS *, the target "*",
// path-cleaning redirects, CONNECT, and the reach of the added header.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/escape.h"
#include "support.h"

namespace staticd::test {
namespace {

// The server is configured with x-my-header in lower case. The tests look for this spelling, and
// AddedHeaderIsSetOncePerResponse compares names directly, so the capitals matter there.
constexpr std::string_view addedHeader = "X-My-Header";

// One tree and one server serve the whole suite. The tests only send requests and never change the
// tree, so they can run in any order.
class Routing : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        tree = std::make_unique<TempDir>();
        tree->write("b", "bee\n");
        tree->mkdir("a");
        server = std::make_unique<RunningServer>(
            tree->path(), std::vector<std::string>{"-appendHeader", "x-my-header:v"});
    }
    static void TearDownTestSuite() {
        // The server goes first, so that it never runs without the tree it serves.
        server.reset();
        tree.reset();
    }
    static int port() { return server->port; }

    static std::unique_ptr<TempDir> tree;
    static std::unique_ptr<RunningServer> server;
};

std::unique_ptr<TempDir> Routing::tree;
std::unique_ptr<RunningServer> Routing::server;

TEST_F(Routing, UncleanPathsRedirectToTheCleanForm) {
    struct Case {
        std::string_view method;
        std::string_view target;
        std::string_view location;  // as sent
        // Left empty for methods other than GET, whose answers carry no note; only the GET branch
        // below reads it.
        std::string_view noteLink;  // the target before high bytes are encoded
    };
    // The path is decoded before it is cleaned, so /a%2f..%2fb turns into /a/../b and then /b, and
    // it is encoded again for the answer, as with /x%20y/z. A trailing slash survives, the query
    // is carried over even when empty, and an absolute target keeps its scheme and host. High
    // bytes in the query are encoded in Location with lower-case hex, while the note keeps them
    // raw.
    const Case cases[] = {
        {"GET", "/a/../b?x=1", "/b?x=1", "/b?x=1"},
        {"GET", "//a", "/a", "/a"},
        {"GET", "/a/./", "/a/", "/a/"},
        {"GET", "/..", "/", "/"},
        {"GET", "/a/../b?", "/b?", "/b?"},
        {"GET", "/x%20y/./z", "/x%20y/z", "/x%20y/z"},
        {"GET", "/a!/./b", "/a%21/b", "/a%21/b"},
        {"GET", "/a/../b?\xc3\xa9", "/b?%c3%a9", "/b?\xc3\xa9"},
        {"GET", "/a/../b?q=<\"'&>", "/b?q=<\"'&>", "/b?q=<\"'&>"},
        {"GET", "/a/../b?q\rr", "/b?q r", "/b?q\rr"},  // the head screens a raw CR
        {"GET", "/a%2f..%2fb", "/b", "/b"},
        {"GET", "http://example.com/a/../b", "http://example.com/b", "http://example.com/b"},
        {"GET", "http://example.com", "http://example.com/", "http://example.com/"},
        {"HEAD", "/a/../b", "/b", ""},
        {"POST", "/a/../b", "/b", ""},
        {"OPTIONS", "/a/./", "/a/", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
        // The last argument marks a HEAD request, whose answer has no body to wait for.
        Response r = fetch(port(), request(c.method, c.target), c.method == "HEAD");
        // The whole head is compared, so this also pins that a cleaning redirect goes out without
        // X-My-Header, unlike the answers of the file server.
        std::string head =
            "HTTP/1.1 301 Moved Permanently\r\nLocation: " + std::string(c.location) +
            "\r\nDate: <date>\r\n";
        std::string body;
        if (c.method == "GET") {
            // The length is taken after escaping, so a query with <, quotes and & gives a longer
            // note than its raw bytes suggest.
            body = "<a href=\"" + escapeHtmlText(c.noteLink) + "\">Moved Permanently</a>.\n\n";
            head += "Content-Length: " + std::to_string(body.size()) +
                    "\r\nContent-Type: text/html; charset=utf-8\r\n\r\n";
        } else if (c.method == "HEAD") {
            // HEAD gets neither a length nor the HTML type of the note that GET would receive.
            head += "Content-Type: text/plain; charset=utf-8\r\n\r\n";
        } else {
            // Other methods get an empty body with an explicit zero length.
            head += "Content-Length: 0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
        }
        EXPECT_EQ(maskDates(r.head), head);
        EXPECT_EQ(r.body, body);
    }
}

// With the link /b?x=1 the parts add up as 9 for the opening up to the quote, 6 for the link, 2
// for the quote and bracket, 17 for the text, 4 for the closing tag, 1 for the period and 2
// newlines: 41.
TEST_F(Routing, TheNoteIsFortyOneBytes) {
    Response r = fetch(port(), get("/a/../b?x=1"));
    EXPECT_EQ(r.body, "<a href=\"/b?x=1\">Moved Permanently</a>.\n\n");
    EXPECT_EQ(r.body.size(), 41u);
}

TEST_F(Routing, CleanPathsReachTheFileServer) {
    // The added header shows that the file server answered. /missing/ carries it too, though
    // nothing exists there, since only the absence of a redirect is asked of the status.
    for (std::string_view target : {"/", "/a/", "/b", "/missing/"}) {
        SCOPED_TRACE(target);
        Response r = fetch(port(), get(target));
        EXPECT_NE(r.status(), 301);
        EXPECT_EQ(r.header(addedHeader), "v");
    }
}

// The refusal comes before the file server, so no added header appears. Only the HTTP/1.1 answers
// announce the close, and the HEAD answer leaves out Content-Length.
TEST_F(Routing, AsteriskTargetIsRefused) {
    EXPECT_EQ(maskDates(exchange(port(), "GET * HTTP/1.1\r\nHost: t\r\n\r\n")),
              "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\n"
              "Content-Length: 0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n");
    EXPECT_EQ(maskDates(exchange(port(), "GET * HTTP/1.0\r\n\r\n")),
              "HTTP/1.0 400 Bad Request\r\nDate: <date>\r\n"
              "Content-Length: 0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n");
    EXPECT_EQ(maskDates(exchange(port(), "HEAD * HTTP/1.1\r\nHost: t\r\n\r\n")),
              "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n\r\n");
}

// The answer when the connection stays open. The test over the limit spells out its own head,
// which adds Connection: close.
constexpr std::string_view optionsAnswer =
    "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n\r\n";

TEST_F(Routing, OptionsAsteriskWithoutBody) {
    Response r = fetch(port(), "OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(maskDates(r.head), optionsAnswer);
    EXPECT_EQ(r.body, "");
}

// The limit is 4096 body bytes. A GET follows in the same write, so the server has to consume
// exactly the body: any x left over would be read as the start of the next request and "bee" would
// not come back.
TEST_F(Routing, OptionsAsteriskBodyOfTheLimitKeepsTheConnection) {
    int fd = connectTo(port());
    sendAll(fd, "OPTIONS * HTTP/1.1\r\nHost: t\r\nContent-Length: 4096\r\n\r\n" +
                    std::string(4096, 'x') + get("/b"));
    auto first = readResponse(fd);
    ASSERT_TRUE(first);
    EXPECT_EQ(maskDates(first->head), optionsAnswer);
    auto second = readResponse(fd);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status(), 200);
    EXPECT_EQ(second->body, "bee\n");
    ::close(fd);
}

TEST_F(Routing, OptionsAsteriskChunkedBodyOfTheLimitKeepsTheConnection) {
    // Hex 800 is 2048, so the two chunks carry 4096 data bytes. With sizes and line ends the body
    // takes 4115 bytes on the wire, which shows that the limit counts data and not framing.
    std::string chunks = "800\r\n" + std::string(2048, 'x') + "\r\n800\r\n" +
                         std::string(2048, 'y') + "\r\n0\r\n\r\n";
    int fd = connectTo(port());
    sendAll(fd, "OPTIONS * HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks +
                    get("/b"));
    auto first = readResponse(fd);
    ASSERT_TRUE(first);
    EXPECT_EQ(maskDates(first->head), optionsAnswer);
    auto second = readResponse(fd);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "bee\n");
    ::close(fd);
}

// One byte more than the limit still gets a 200, but the connection is given up. The comparison
// covers all that came back, so it also proves that the GET behind the body is not answered.
TEST_F(Routing, OptionsAsteriskBodyOverTheLimitClosesTheConnection) {
    std::string answer =
        exchange(port(), "OPTIONS * HTTP/1.1\r\nHost: t\r\nContent-Length: 4097\r\n\r\n" +
                             std::string(4097, 'x') + get("/b"));
    EXPECT_EQ(maskDates(answer),
              "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: <date>\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n\r\n");
}

// The file server treats OPTIONS on a path like a read and sends the file; only the target * has
// an answer of its own.
TEST_F(Routing, OptionsOnAPathGoesThroughTheRouter) {
    Response r = fetch(port(), "OPTIONS /b HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.header(addedHeader), "v");
    EXPECT_EQ(r.body, "bee\n");
}

// The target example:443 has no path. Its 404 lacks the added header, which the file server's own
// 404s carry. A CONNECT with a path does reach the file server, header included.
TEST_F(Routing, ConnectIsNeverCleaned) {
    Response notFound = fetch(port(), "CONNECT example:443 HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(maskDates(notFound.head),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 19\r\n\r\n");
    EXPECT_EQ(notFound.body, "404 page not found\n");

    // Not redirected: the file server cleans the lookup itself.
    Response served = fetch(port(), "CONNECT /a/../b HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(served.status(), 200);
    EXPECT_EQ(served.header(addedHeader), "v");
    EXPECT_EQ(served.body, "bee\n");
}

// Three requests share one connection, so a header that piled up from one response to the next, or
// was sent only on the first, would show. The last one is a 404, to cover the error path as well.
TEST_F(Routing, AddedHeaderIsSetOncePerResponse) {
    int fd = connectTo(port());
    sendAll(fd, get("/b") + get("/b") + get("/missing"));
    for (int i = 0; i < 3; ++i) {
        auto r = readResponse(fd);
        ASSERT_TRUE(r) << i;
        int count = 0;
        // Counted by hand over all header lines, because header() yields a single value and would
        // hide a duplicate. A match adds 1.
        for (auto& [name, value] : r->headers)
            count += name == addedHeader;
        EXPECT_EQ(count, 1) << r->head;
        EXPECT_EQ(r->header(addedHeader), "v");
    }
    ::close(fd);
}

// The counterpart to the suite above: without the option the 404 head holds no line beyond the
// server's own.
TEST(RoutingWithoutAddedHeader, FileAnswersCarryNoExtraHeader) {
    TempDir tree;
    tree.write("b", "bee\n");
    RunningServer server(tree.path());
    Response r = fetch(server.port, get("/missing"));
    EXPECT_EQ(maskDates(r.head),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 19\r\n\r\n");
}

// An added header under a name that the file-serving path sets itself is
// replaced there, and sent as configured everywhere else.
TEST(RoutingWithoutAddedHeader, AddedHeaderThePathSetsItself) {
    TempDir tree;
    tree.mkdir("d");
    // A fixed time makes the Last-Modified of the listing predictable below.
    tree.setMtime("d", 784111777);

    // Listing and 404 each set their own Content-Type, which wins over the configured one.
    RunningServer typed(tree.path(), {"-appendHeader", "content-type:text/plain"});
    EXPECT_EQ(fetch(typed.port, get("/d/")).header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(fetch(typed.port, get("/missing")).header("Content-Type"),
              "text/plain; charset=utf-8");
    // This redirect sets no type itself, so the configured value stays and stands ahead of
    // Location. It also takes the place of the default type with a charset that otherwise ends
    // such a head.
    Response redirect = fetch(typed.port, get("/d"));
    EXPECT_EQ(maskDates(redirect.head),
              "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/plain\r\nLocation: d/\r\n"
              "Date: <date>\r\nContent-Length: 0\r\n\r\n");

    // The listing overwrites the value with the directory's time. The redirect and the 404 have no
    // time to give and send "yesterday" as it stands, without checking that it is a date.
    RunningServer dated(tree.path(), {"-appendHeader", "Last-Modified:yesterday"});
    EXPECT_EQ(fetch(dated.port, get("/d/")).header("Last-Modified"),
              "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(fetch(dated.port, get("/d")).header("Last-Modified"), "yesterday");
    EXPECT_EQ(fetch(dated.port, get("/missing")).header("Last-Modified"), "yesterday");
}

}  // namespace
}  // namespace staticd::test

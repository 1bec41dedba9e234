// Response framing on the wire: the status line, header order and cleaning,
// the server's own fields, computed length versus chunking versus close,
// bodiless statuses, trailers, declared lengths and the keep-alive decision.
// Each case is asserted to the byte on a real loopback socket, Date masked.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "in_process_server.h"
#include "support.h"

namespace staticd::test {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// What a handler does, in order: add header values, set the status (0: never
// called), write body pieces, then set headers after the writes (trailers, or
// late changes that must not reach the head).
struct Script {
    Fields headers = {};
    int status = 0;
    std::vector<std::string> writes = {};
    Fields late = {};
};

Task<void> play(ResponseWriter& w, Script s, Recorder* rec) {
    // The scripts' values come from outside the server: some hold what the
    // wire must screen.
    for (const auto& [name, value] : s.headers)
        w.headers().addOutside(canonicalHeaderName(name), value);
    if (s.status != 0) w.writeStatus(s.status);
    for (const std::string& piece : s.writes) {
        auto r = co_await w.writeBody(piece);
        if (rec != nullptr) rec->put(r ? "wrote " + std::to_string(*r) : "refused");
    }
    for (const auto& [name, value] : s.late)
        w.headers().set(name, value);
}

// A server whose handler plays the script named by the request target
// ("/0", "/1", ...).
class ScriptServer {
  public:
    explicit ScriptServer(std::vector<Script> scripts)
        : scripts_(std::move(scripts)), server_([this](ResponseWriter& w, HttpRequest& r) {
              return play(w, scripts_.at(std::stoul(std::string(r.target.substr(1)))), &recorder_);
          }) {}
    const InProcessServer& server() const { return server_; }
    Recorder& recorder() { return recorder_; }

    // Sends the bytes, closes the sending direction, returns everything that
    // came back with the Date values masked.
    std::string exchange(const std::string& bytes) const {
        Client client(server_);
        client.send(bytes);
        client.shutdownWrite();
        return maskDates(client.readToEnd());
    }

  private:
    std::vector<Script> scripts_;
    Recorder recorder_;
    InProcessServer server_;
};

std::string get11(int script, std::string_view extra = "", std::string_view method = "GET") {
    return request(method, "/" + std::to_string(script), extra);
}

std::string get10(int script, std::string_view extra = "", std::string_view method = "GET") {
    return std::string(method) + " /" + std::to_string(script) + " HTTP/1.0\r\n" +
           std::string(extra) + "\r\n";
}

constexpr std::string_view textPlain = "Content-Type: text/plain; charset=utf-8\r\n";

TEST(FramingTest, KeepAliveDecisions) {
    const std::string small = "hello";
    const std::string large(3000, 'x');
    ScriptServer s({
        {.writes = {small}},
        {.writes = {large}},
        {.headers = {{"Content-Length", "5"}}, .writes = {small}},
    });
    enum Framing { computed, chunked, declared, untilClose };
    struct Case {
        std::string_view version;
        std::string_view connection;  // the request's Connection value, if any
        int script;
        Framing framing;
        std::string_view connectionLine;  // the response's Connection value, if any
        bool kept;
    };
    const Case cases[] = {
        {"1.1", "", 0, computed, "", true},
        {"1.1", "", 1, chunked, "", true},
        {"1.1", "", 2, declared, "", true},
        {"1.1", "close", 0, computed, "close", false},
        {"1.1", "close", 1, chunked, "close", false},
        {"1.1", "close", 2, declared, "close", false},
        // keep-alive is an HTTP/1.0 wish only.
        {"1.1", "keep-alive", 0, computed, "", true},
        {"1.1", "keep-alive", 1, chunked, "", true},
        {"1.1", "Keep-Alive", 2, declared, "", true},
        // HTTP/1.0 closes by default and says nothing about it.
        {"1.0", "", 0, computed, "", false},
        {"1.0", "", 1, untilClose, "", false},
        {"1.0", "", 2, declared, "", false},
        {"1.0", "close", 0, computed, "", false},
        {"1.0", "close", 1, untilClose, "", false},
        {"1.0", "close", 2, declared, "", false},
        {"1.0", "keep-alive", 0, computed, "keep-alive", true},
        {"1.0", "keep-alive", 1, untilClose, "", false},
        {"1.0", "foo, Keep-Alive", 2, declared, "keep-alive", true},
    };
    for (const Case& c : cases) {
        std::string extra;
        if (!c.connection.empty()) extra = "Connection: " + std::string(c.connection) + "\r\n";
        std::string req = c.version == "1.1" ? get11(c.script, extra) : get10(c.script, extra);

        std::string want = "HTTP/" + std::string(c.version) + " 200 OK\r\n";
        if (c.framing == declared) want += "Content-Length: 5\r\n";
        want += "Date: <date>\r\n";
        if (c.framing == computed) want += "Content-Length: 5\r\n";
        want += textPlain;
        if (!c.connectionLine.empty())
            want += "Connection: " + std::string(c.connectionLine) + "\r\n";
        if (c.framing == chunked) want += "Transfer-Encoding: chunked\r\n";
        want += "\r\n";
        want += c.framing == chunked ? "bb8\r\n" + large + "\r\n0\r\n\r\n"
                : c.script == 1      ? large
                                     : small;
        // The same request twice in one write: a kept connection answers both.
        EXPECT_EQ(s.exchange(req + req), c.kept ? want + want : want)
            << "HTTP/" << c.version << " Connection: " << c.connection << " script " << c.script;
    }
}

TEST(FramingTest, HeadAnswers) {
    ScriptServer s({
        {},
        {.writes = {"hello"}},
        {.writes = {std::string(3000, 'x')}},
    });
    // A computed length only when bytes were written; never body bytes.
    EXPECT_EQ(s.exchange(get11(0, "", "HEAD") + get11(1, "", "HEAD") + get11(2, "", "HEAD")),
              "HTTP/1.1 200 OK\r\nDate: <date>\r\n" + std::string(textPlain) + "\r\n" +
                  "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 5\r\n" +
                  std::string(textPlain) + "\r\n" +
                  // Nor chunking: a HEAD answer has no body to frame.
                  "HTTP/1.1 200 OK\r\nDate: <date>\r\n" + std::string(textPlain) + "\r\n");
    // HTTP/1.0 keep-alive holds for a HEAD answer even without a length.
    EXPECT_EQ(s.exchange(get10(0, "Connection: keep-alive\r\n", "HEAD") +
                         get10(1, "Connection: keep-alive\r\n", "HEAD")),
              "HTTP/1.0 200 OK\r\nDate: <date>\r\n" + std::string(textPlain) +
                  "Connection: keep-alive\r\n\r\n" +
                  "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 5\r\n" +
                  std::string(textPlain) + "Connection: keep-alive\r\n\r\n");
}

TEST(FramingTest, BodilessStatusesRefuseBodies) {
    const Fields set = {{"Content-Type", "text/html"}, {"Content-Length", "5"}, {"X-Kept", "1"}};
    ScriptServer s({
        {.headers = set, .status = 304, .writes = {"hello"}},
        {.headers = set, .status = 204, .writes = {"hello"}},
        {.headers = {{"Transfer-Encoding", "chunked"}}, .status = 204},
    });
    EXPECT_EQ(s.exchange(get11(0) + get11(1) + get11(2) + get10(1, "Connection: keep-alive\r\n")),
              "HTTP/1.1 304 Not Modified\r\nX-Kept: 1\r\nDate: <date>\r\n\r\n"
              "HTTP/1.1 204 No Content\r\nContent-Type: text/html\r\nX-Kept: 1\r\n"
              "Date: <date>\r\n\r\n"
              "HTTP/1.1 204 No Content\r\nDate: <date>\r\n\r\n"
              "HTTP/1.0 204 No Content\r\nContent-Type: text/html\r\nX-Kept: 1\r\n"
              "Date: <date>\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(s.recorder().entries(), (std::vector<std::string>{"refused", "refused", "refused"}));
}

TEST(FramingTest, BodyBufferDecidesBetweenLengthAndChunks) {
    const std::string a(1500, 'a'), b(1500, 'b');
    ScriptServer s({
        {.writes = {std::string(2048, 'x')}},
        {.writes = {std::string(2049, 'y')}},
        {.writes = {a, b}},
        {.writes = {std::string(2048, 'x'), "", "z"}},
    });
    const std::string chunkedHead = "HTTP/1.1 200 OK\r\nDate: <date>\r\n" + std::string(textPlain) +
                                    "Transfer-Encoding: chunked\r\n\r\n";
    EXPECT_EQ(s.exchange(get11(0)), "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2048\r\n" +
                                        std::string(textPlain) + "\r\n" + std::string(2048, 'x'));
    EXPECT_EQ(s.exchange(get11(1)),
              chunkedHead + "801\r\n" + std::string(2049, 'y') + "\r\n0\r\n\r\n");
    // The second write fills the buffer, which leaves as one 2048-byte chunk.
    EXPECT_EQ(s.exchange(get11(2)), chunkedHead + "800\r\n" + a + b.substr(0, 548) + "\r\n3b8\r\n" +
                                        b.substr(548) + "\r\n0\r\n\r\n");
    EXPECT_EQ(s.exchange(get11(3)),
              chunkedHead + "800\r\n" + std::string(2048, 'x') + "\r\n1\r\nz\r\n0\r\n\r\n");
}

TEST(FramingTest, HeaderLinesInByteOrderThenServerFields) {
    ScriptServer s({
        {.headers = {{"zeta", "1"},
                     {"x y", "raw name"},
                     {"X-Multi", "first"},
                     {"a-b", "2"},
                     {"X-Multi", "second"},
                     {"Connection", "close"}},
         .writes = {"hi"}},
        {.headers = {{"X-Spaces", "  padded \t"},
                     {"X-Folded", "one\r\ntwo\nthree"},
                     {"X-Edge", "\r\nend\n"},
                     {"X-Empty", " "},
                     // A break only in the last eight bytes, one in a short
                     // value, and a tab, which stays.
                     {"X-Tail", "abcdefghij\nk"},
                     {"X-Short", "a\rb"},
                     {"X-Tab", "abcdefgh\tij"}},
         .writes = {"hi"}},
        // A head larger than the output buffer, cleaned the same way.
        {.headers = {{"X-Long", " " + std::string(3000, 'a') + "\n" + std::string(3000, 'b')}},
         .writes = {"hi"}},
        // One larger than the space first set aside for it.
        {.headers = {{"X-Huge", std::string(20000, 'h')}}, .writes = {"hi"}},
    });
    EXPECT_EQ(s.exchange(get11(0)),
              "HTTP/1.1 200 OK\r\nA-B: 2\r\nConnection: close\r\nX-Multi: first\r\n"
              "X-Multi: second\r\nZeta: 1\r\nx y: raw name\r\nDate: <date>\r\n"
              "Content-Length: 2\r\n" +
                  std::string(textPlain) + "\r\nhi");
    EXPECT_EQ(s.exchange(get11(1)),
              "HTTP/1.1 200 OK\r\nX-Edge: end\r\nX-Empty: \r\nX-Folded: one  two three\r\n"
              "X-Short: a b\r\nX-Spaces: padded\r\nX-Tab: abcdefgh\tij\r\nX-Tail: abcdefghij k\r\n"
              "Date: <date>\r\nContent-Length: 2\r\n" +
                  std::string(textPlain) + "\r\nhi");
    const std::string longHead =
        "HTTP/1.1 200 OK\r\nX-Long: " + std::string(3000, 'a') + " " + std::string(3000, 'b') +
        "\r\nDate: <date>\r\nContent-Length: 2\r\n" + std::string(textPlain) + "\r\nhi";
    EXPECT_EQ(s.exchange(get11(2) + get11(2)), longHead + longHead);
    EXPECT_EQ(s.exchange(get11(3)), "HTTP/1.1 200 OK\r\nX-Huge: " + std::string(20000, 'h') +
                                        "\r\nDate: <date>\r\nContent-Length: 2\r\n" +
                                        std::string(textPlain) + "\r\nhi");
}

TEST(FramingTest, ServerFieldsGiveWayToTheHandlers) {
    ScriptServer s({
        {.headers = {{"Date", "the handler's own"}, {"Content-Type", "x/y"}}, .writes = {"hi"}},
        // Changes after the status never reach the head.
        {.headers = {{"X-Before", "1"}}, .status = 201, .late = {{"X-After", "2"}}},
        {.status = 299},
        // A code has at least three digits, on either version.
        {.status = 7},
        {.status = 1234},
    });
    EXPECT_EQ(s.exchange(get10(3)),
              "HTTP/1.0 007 status code 007\r\nDate: <date>\r\nContent-Length: 0\r\n" +
                  std::string(textPlain) + "\r\n");
    EXPECT_EQ(s.exchange(get11(4)),
              "HTTP/1.1 1234 status code 1234\r\nDate: <date>\r\nContent-Length: 0\r\n" +
                  std::string(textPlain) + "\r\n");
    EXPECT_EQ(s.exchange(get11(0) + get11(1) + get11(2)),
              "HTTP/1.1 200 OK\r\nContent-Type: x/y\r\nDate: the handler's own\r\n"
              "Content-Length: 2\r\n\r\nhi"
              "HTTP/1.1 201 Created\r\nX-Before: 1\r\nDate: <date>\r\nContent-Length: 0\r\n" +
                  std::string(textPlain) + "\r\n" +
                  "HTTP/1.1 299 status code 299\r\nDate: <date>\r\nContent-Length: 0\r\n" +
                  std::string(textPlain) + "\r\n");
}

TEST(FramingTest, InvalidHandlerLengthIsLoggedAndReplaced) {
    ScriptServer s({
        {.headers = {{"Content-Length", "abc"}}, .writes = {"hello"}},
        {.headers = {{"Content-Length", "-1"}}, .writes = {"hello"}},
    });
    const std::string want = "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 5\r\n" +
                             std::string(textPlain) + "\r\nhello";
    EXPECT_EQ(s.exchange(get11(0) + get11(1)), want + want);
    EXPECT_EQ(s.server().logMessages(),
              (std::vector<std::string>{"http: invalid Content-Length of \"abc\"",
                                        "http: invalid Content-Length of \"-1\""}));
}

TEST(FramingTest, TransferEncodingFromTheHandler) {
    ScriptServer s({
        {.headers = {{"Transfer-Encoding", "gzip"}, {"Content-Length", "5"}}, .writes = {"hello"}},
        {.headers = {{"Transfer-Encoding", "identity"}}, .writes = {"hello"}},
        {.headers = {{"Transfer-Encoding", "chunked"}}, .writes = {"hello"}},
        {.headers = {{"Transfer-Encoding", "gzip"}}, .writes = {"hello"}},
    });
    // Both lines go out, the length is dropped, and the declared length still
    // holds for the keep-alive decision.
    EXPECT_EQ(s.exchange(get11(0) + get11(2) + get11(3)),
              "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nDate: <date>\r\n"
              "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
              "HTTP/1.1 200 OK\r\nDate: <date>\r\nTransfer-Encoding: chunked\r\n\r\n"
              "5\r\nhello\r\n0\r\n\r\n"
              "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nDate: <date>\r\n"
              "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
    EXPECT_EQ(s.server().logMessages(),
              (std::vector<std::string>{"http: WriteHeader called with both Transfer-Encoding of "
                                        "\"gzip\" and a Content-Length of 5"}));
    // identity: the body as it is, ended by closing the connection.
    EXPECT_EQ(s.exchange(get11(1) + get11(0)),
              "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nDate: <date>\r\n"
              "Connection: close\r\n\r\nhello");
    // HTTP/1.0 never chunks: the handler's coding is dropped, the end is the close.
    EXPECT_EQ(s.exchange(get10(3)), "HTTP/1.0 200 OK\r\nDate: <date>\r\n\r\nhello");
}

TEST(FramingTest, TrailersFollowTheLastChunk) {
    ScriptServer s({
        {.headers = {{"Trailer", "X-Sum, x-other,, Content-Length"}},
         .writes = {"hello"},
         .late = {{"X-Sum", "42"}, {"X-Other", "7"}, {"Trailer:X-Late", "9"}, {"X-Not", "no"}}},
        // Declared but never set: an empty trailer section.
        {.headers = {{"Trailer", "X-Missing"}}},
    });
    EXPECT_EQ(s.exchange(get11(0) + get11(1)),
              "HTTP/1.1 200 OK\r\nTrailer: X-Sum, x-other,, Content-Length\r\nDate: <date>\r\n" +
                  std::string(textPlain) +
                  "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Late: 9\r\n"
                  "X-Other: 7\r\nX-Sum: 42\r\n\r\n"
                  "HTTP/1.1 200 OK\r\nTrailer: X-Missing\r\nDate: <date>\r\n" +
                  std::string(textPlain) + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
}

TEST(FramingTest, BodyThatMissesTheDeclaredLengthEndsTheConnection) {
    ScriptServer s({
        {.headers = {{"Content-Length", "10"}}, .writes = {"hello"}},
        {.headers = {{"Content-Length", "3"}}, .writes = {"ab", "cd"}},
        {.headers = {{"Content-Length", "10"}}, .writes = {"hello"}},
    });
    EXPECT_EQ(s.exchange(get11(0) + get11(0)),
              "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nDate: <date>\r\n" + std::string(textPlain) +
                  "\r\nhello");
    // The write that would pass the length is refused whole.
    EXPECT_EQ(s.exchange(get11(1) + get11(1)),
              "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nDate: <date>\r\n" + std::string(textPlain) +
                  "\r\nab");
    // For HEAD the count does not matter.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nDate: <date>\r\n" +
                             std::string(textPlain) + "\r\n";
    EXPECT_EQ(s.exchange(get11(2, "", "HEAD") + get11(2, "", "HEAD")), head + head);
    EXPECT_EQ(s.recorder().entries(),
              (std::vector<std::string>{"wrote 5", "wrote 2", "refused", "wrote 5", "wrote 5"}));
}

TEST(FramingTest, HandlerConnectionFieldsAndTheirEffect) {
    ScriptServer s({
        {.headers = {{"Connection", "keep-alive"}, {"Content-Length", "2"}}, .writes = {"hi"}},
        {.headers = {{"Connection", "Close"}}, .writes = {"hi"}},
    });
    // HTTP/1.0 with the keep-alive wish: the handler's own field is the line.
    const std::string kept =
        "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n"
        "Date: <date>\r\n" +
        std::string(textPlain) + "\r\nhi";
    EXPECT_EQ(
        s.exchange(get10(0, "Connection: keep-alive\r\n") + get10(0, "Connection: keep-alive\r\n")),
        kept + kept);
    // Only exactly "close" ends the connection ...
    const std::string capital =
        "HTTP/1.1 200 OK\r\nConnection: Close\r\nDate: <date>\r\nContent-Length: 2\r\n" +
        std::string(textPlain) + "\r\nhi";
    EXPECT_EQ(s.exchange(get11(1) + get11(1)), capital + capital);
    // ... but any "close" token stands in for the server's own line.
    EXPECT_EQ(s.exchange(get11(1, "Connection: close\r\n") + get11(1)), capital);
}

Task<void> copyFile(ResponseWriter& w, std::string path, Fields headers, int64_t count) {
    for (const auto& [name, value] : headers)
        w.headers().set(name, value);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    co_await w.copyFromFile(fd, 0, count);
    ::close(fd);
}

TEST(FramingTest, CopyFromFile) {
    TempDir dir;
    std::string big = "<html>";
    while (big.size() < 10000)
        big += "line " + std::to_string(big.size()) + "\n";
    big.resize(10000);
    dir.write("big.html", big);
    dir.write("small.txt", std::string(100, 's'));
    struct Case {
        std::string file;
        Fields headers;
        int64_t count;
    };
    const std::vector<Case> cases = {
        {"big.html", {{"Content-Length", "10000"}}, 10000},
        {"big.html", {}, 10000},
        {"small.txt", {{"Content-Length", "100"}, {"Content-Type", "a/b"}}, 100},
        {"big.html", {{"Content-Length", "600"}, {"Content-Type", "a/b"}}, 600},
    };
    InProcessServer server([&](ResponseWriter& w, HttpRequest& r) {
        const Case& c = cases.at(std::stoul(std::string(r.target.substr(1))));
        return copyFile(w, dir.join(c.file), c.headers, c.count);
    });
    Client client(server);
    client.send(get11(0) + get11(1) + get11(2) + get11(3));
    client.shutdownWrite();
    EXPECT_EQ(maskDates(client.readToEnd()),
              // Declared: head, then the file through the kernel's transfer.
              "HTTP/1.1 200 OK\r\nContent-Length: 10000\r\nDate: <date>\r\n"
              "Content-Type: text/html; charset=utf-8\r\n\r\n" +
                  big +
                  // Copied files never get a computed length: the first 512
                  // bytes, sniffed, are the first chunk.
                  "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Type: text/html; charset=utf-8\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n200\r\n" +
                  big.substr(0, 512) + "\r\n2510\r\n" + big.substr(512) + "\r\n0\r\n\r\n" +
                  "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nContent-Type: a/b\r\n"
                  "Date: <date>\r\n\r\n" +
                  std::string(100, 's') +
                  "HTTP/1.1 200 OK\r\nContent-Length: 600\r\nContent-Type: a/b\r\n"
                  "Date: <date>\r\n\r\n" +
                  big.substr(0, 600));
}

}  // namespace
}  // namespace staticd::test

// The connection loop on the wire: the fixed replies to refused heads, the
// head limit, Expect, request bodies (drain, close rule, chunked, trailers),
// the stray line ends after a POST, pipelining and handler faults. Every
// request goes through a real loopback socket to an in-process server.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "in_process_server.h"
#include "process_probe.h"
#include "server/request_body.h"

namespace staticd::test {
namespace {

constexpr std::string_view plain400 =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";

std::string reason400(std::string_view reason) {
    std::string r(reason);
    return "HTTP/1.1 400 Bad Request: " + r +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
           "400 Bad Request: " +
           r;
}

// The answer of echoTarget to a small body, Date masked.
std::string ok(std::string_view body, std::string_view connection = "",
               std::string_view version = "HTTP/1.1") {
    std::string out(version);
    out += " 200 OK\r\nDate: <date>\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\n";
    if (!connection.empty()) out += "Connection: " + std::string(connection) + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}

Task<void> writeText(ResponseWriter& w, std::string text) {
    if (!text.empty()) (void)co_await w.writeBody(text);
}

// Answers with the raw request target; leaves any request body to the server.
Task<void> echoTarget(ResponseWriter& w, HttpRequest& r) {
    return writeText(w, std::string(r.target));
}

// Reads the request body to its end and records it (and its trailers, and a
// read failure), then answers "read N".
Task<void> readAll(ResponseWriter& w, HttpRequest& r, Recorder* rec) {
    std::string body;
    char buf[1000];
    for (;;) {
        auto n = co_await r.body->read(buf, sizeof buf);
        if (!n) {
            rec->put("error");
            break;
        }
        if (*n == 0) break;
        body.append(buf, *n);
    }
    rec->put("body=" + body);
    r.trailers.forEachInOrder([&](std::string_view name, std::string_view value) {
        rec->put(std::string(name) + "=" + std::string(value));
    });
    (void)co_await w.writeBody("read " + std::to_string(body.size()));
}

HandlerFn reading(Recorder& rec) {
    return [&rec](ResponseWriter& w, HttpRequest& r) { return readAll(w, r, &rec); };
}

TEST(ConnectionTest, RefusedHeadsGetTheFixedReplies) {
    InProcessServer server(echoTarget);
    struct Case {
        const char* name;
        std::string request;
        std::string reply;
    };
    const Case cases[] = {
        {"no Host on 1.1", "GET / HTTP/1.1\r\n\r\n", reason400("missing required Host header")},
        {"no Host beats a bad name", "GET / HTTP/1.1\r\nX A: b\r\n\r\n",
         reason400("missing required Host header")},
        {"two Host lines", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
         reason400("too many Host headers")},
        {"space in Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
         reason400("malformed Host header")},
        {"control byte in a value",
         "GET / HTTP/1.1\r\nHost: a\r\nX-A: b\x01"
         "c\r\n\r\n",
         reason400("invalid header value")},
        {"space in a name", "GET / HTTP/1.1\r\nHost: a\r\nX A: b\r\n\r\n",
         reason400("invalid header name")},
        {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: a\r\n\r\n",
         reason400("unsupported protocol version")},
        {"HTTP/0.9", "GET / HTTP/0.9\r\nHost: a\r\n\r\n",
         reason400("unsupported protocol version")},
        {"lone line end first", "\r\n", std::string(plain400)},
        {"head cut off by the close", "GET / HTTP/1.1\r\n", std::string(plain400)},
        {"origin form without a slash", "GET foo HTTP/1.1\r\nHost: a\r\n\r\n",
         std::string(plain400)},
        // Taking it as bodiless would parse its chunks as the next request.
        {"chunked HEAD",
         "HEAD / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         std::string(plain400)},
    };
    for (const Case& c : cases) {
        Client client(server);
        client.send(c.request);
        client.shutdownWrite();
        EXPECT_EQ(client.readToEnd(), c.reply) << c.name;
    }
    EXPECT_EQ(reason400("missing required Host header").size(), 163u);
    EXPECT_EQ(plain400.size(), 103u);
    // Refused heads are answered, never logged.
    EXPECT_EQ(server.logText(), "");
}

TEST(ConnectionTest, RefusalDoesNotWaitForTheClientToClose) {
    InProcessServer server(echoTarget);
    Client client(server);
    client.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.readToEnd(), reason400("missing required Host header"));
}

TEST(ConnectionTest, AcceptedHeadVariants) {
    InProcessServer server(echoTarget);
    struct Case {
        const char* name;
        std::string request;
        std::string reply;
    };
    const Case cases[] = {
        {"HTTP/1.0 needs no Host", "GET /ten HTTP/1.0\r\n\r\n", ok("/ten", "", "HTTP/1.0")},
        {"empty Host on 1.1", "GET /e HTTP/1.1\r\nHost:\r\n\r\n", ok("/e")},
        {"bare line feeds", "GET /lf HTTP/1.1\nHost: a\n\n", ok("/lf")},
    };
    for (const Case& c : cases) {
        Client client(server);
        client.send(c.request);
        client.shutdownWrite();
        EXPECT_EQ(maskDates(client.readToEnd()), c.reply) << c.name;
    }
}

TEST(ConnectionTest, PeerClosingBeforeARequestGetsSilence) {
    InProcessServer server(echoTarget);
    {
        Client client(server);
        client.shutdownWrite();
        EXPECT_EQ(client.readToEnd(), "");
    }
    {
        // Between requests, too.
        Client client(server);
        client.send(get("/1"));
        client.shutdownWrite();
        EXPECT_EQ(maskDates(client.readToEnd()), ok("/1"));
    }
    EXPECT_TRUE(server.waitAllClosed());
    EXPECT_EQ(server.logText(), "");
}

TEST(ConnectionTest, HeadLimit) {
    InProcessServer server(echoTarget);
    const std::string start = "GET /big HTTP/1.1\r\nHost: a\r\nX-Pad: ";
    {
        // A head of exactly 1048576 bytes is always accepted, even as one line.
        std::string head = start + std::string(1048576 - start.size() - 4, 'p') + "\r\n\r\n";
        ASSERT_EQ(head.size(), 1048576u);
        Client client(server);
        client.send(head);
        client.send(get("/next"));
        client.shutdownWrite();
        EXPECT_EQ(maskDates(client.readToEnd()), ok("/big") + ok("/next"));
    }
    {
        // Many short lines count the same way.
        std::string head = "GET /lines HTTP/1.1\r\nHost: a\r\n";
        while (head.size() + 20 + 6 <= 1048576)
            head += "X-Line: 0123456789\r\n";
        head += std::string(1048576 - 5 - head.size(), 'y') + ":\r\n\r\n";
        ASSERT_EQ(head.size(), 1048576u);
        Client client(server);
        client.send(head);
        client.shutdownWrite();
        EXPECT_EQ(maskDates(client.readToEnd()), ok("/lines"));
    }
    {
        Client client(server);
        client.send(start + std::string(1052672, 'p'));
        // The reply comes, then the end of the sending direction; nothing else.
        EXPECT_EQ(client.readToEnd(),
                  "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
                  "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
    }
    EXPECT_TRUE(server.waitAllClosed());
    EXPECT_EQ(server.logText(), "");
}

TEST(ConnectionTest, PrefaceFormReachesTheHandlerAndCloses) {
    Recorder rec;
    InProcessServer server([&rec](ResponseWriter& w, HttpRequest& r) {
        rec.put(std::string(r.method) + " " + std::string(r.target) + " " +
                std::string(r.protocol) + " " + std::to_string(r.declaredLength));
        return writeText(w, "pri");
    });
    Client client(server);
    client.send("PRI * HTTP/2.0\r\n\r\n");
    // The server closes on its own: the upgrade form is never kept.
    EXPECT_EQ(maskDates(client.readToEnd()), ok("pri", "close"));
    EXPECT_EQ(rec.entries(), std::vector<std::string>{"PRI * HTTP/2.0 -1"});
}

TEST(ConnectionTest, PrefaceWithHeaderLinesIsAnOrdinaryRequest) {
    InProcessServer server(echoTarget);
    Client client(server);
    client.send("PRI * HTTP/2.0\r\nHost: a\r\n\r\n" + get("/after"));
    client.shutdownWrite();
    EXPECT_EQ(maskDates(client.readToEnd()), ok("*") + ok("/after"));
}

TEST(ConnectionTest, ContinueIsSentWhenTheHandlerReads) {
    Recorder rec;
    InProcessServer server(reading(rec));
    for (std::string_view expect : {"100-continue", "100-Continue", "foo, 100-continue"}) {
        Client client(server);
        client.send(
            request("PUT", "/up", "Content-Length: 10\r\nExpect: " + std::string(expect) + "\r\n"));
        EXPECT_EQ(client.read(25), "HTTP/1.1 100 Continue\r\n\r\n") << expect;
        client.send("0123456789");
        EXPECT_EQ(maskDates(client.read(wireLength(ok("read 10")))), ok("read 10")) << expect;
        // Kept: the next request is served on the same connection.
        client.send(get("/two"));
        client.shutdownWrite();
        EXPECT_EQ(maskDates(client.readToEnd()), ok("read 0")) << expect;
    }
    EXPECT_EQ(rec.entries(),
              (std::vector<std::string>{"body=0123456789", "body=", "body=0123456789",
                                        "body=", "body=0123456789", "body="}));
}

TEST(ConnectionTest, ContinueIsNotSentWhenTheHandlerDoesNotRead) {
    InProcessServer server(echoTarget);
    Client client(server);
    client.send(request("PUT", "/up", "Content-Length: 10\r\nExpect: 100-continue\r\n"));
    // The final answer comes first and the connection is given up ...
    EXPECT_EQ(maskDates(client.readHead()),
              "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 3\r\nContent-Type: text/plain; "
              "charset=utf-8\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(client.read(3), "/up");
    // ... after the body that the server still waits for.
    client.send("0123456789");
    EXPECT_EQ(client.readToEnd(), "");
}

TEST(ConnectionTest, ExpectIsIgnoredWithoutABodyOrOnHttp10) {
    Recorder rec;
    InProcessServer server(reading(rec));
    {
        Client client(server);
        client.send(get("/none", "Expect: 100-continue\r\n") + get("/again"));
        client.shutdownWrite();
        EXPECT_EQ(maskDates(client.readToEnd()), ok("read 0") + ok("read 0"));
    }
    {
        Client client(server);
        client.send("PUT /old HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc");
        client.shutdownWrite();
        EXPECT_EQ(maskDates(client.readToEnd()), ok("read 3", "", "HTTP/1.0"));
    }
    {
        Client client(server);
        client.send(get("/empty", "Expect:\r\n"));
        client.shutdownWrite();
        EXPECT_EQ(maskDates(client.readToEnd()), ok("read 0"));
    }
    {
        // Only the first value counts, an empty one too.
        Client client(server);
        client.send(get("/first", "Expect:\r\nExpect: something\r\n"));
        client.shutdownWrite();
        EXPECT_EQ(maskDates(client.readToEnd()), ok("read 0"));
    }
}

TEST(ConnectionTest, OtherExpectationsGet417) {
    Recorder rec;
    InProcessServer server(reading(rec));
    Client client(server);
    client.send(get("/x", "Expect: something\r\n") + get("/never"));
    EXPECT_EQ(maskDates(client.readToEnd()),
              "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\n"
              "Content-Length: 0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n");
    EXPECT_TRUE(rec.entries().empty());
}

TEST(ConnectionTest, UnreadBodiesAreDrainedOrGivenUp) {
    InProcessServer server(echoTarget);
    {
        Client client(server);
        client.send(get("/fixed", "Content-Length: 100\r\n") + std::string(100, 'b') +
                    get("/next"));
        client.shutdownWrite();
        EXPECT_EQ(maskDates(client.readToEnd()), ok("/fixed") + ok("/next"));
    }
    {
        // Too large to drain: the body is never read, the sending direction
        // is shut down and the socket closed after a while.
        Client client(server);
        client.send(get("/huge", "Content-Length: 300000\r\n"));
        EXPECT_EQ(maskDates(client.read(wireLength(ok("/huge", "close")))), ok("/huge", "close"));
        EXPECT_TRUE(client.atEnd());
        EXPECT_TRUE(server.waitAllClosed());
    }
    {
        // The too-large verdict is the one Connection line an HTTP/1.0
        // response carries.
        Client client(server);
        client.send(
            "GET /old HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 300000\r\n\r\n");
        EXPECT_EQ(maskDates(client.read(wireLength(ok("/old", "close", "HTTP/1.0")))),
                  ok("/old", "close", "HTTP/1.0"));
        EXPECT_TRUE(client.atEnd());
    }
    {
        std::string chunks = "1f4;ext=1\r\n" + std::string(500, 'c') + "\r\n1F4\r\n" +
                             std::string(500, 'd') + "\r\n0\r\n\r\n";
        Client client(server);
        client.send(request("POST", "/chunked", "Transfer-Encoding: chunked\r\n") + chunks +
                    get("/next"));
        client.shutdownWrite();
        EXPECT_EQ(maskDates(client.readToEnd()), ok("/chunked") + ok("/next"));
    }
}

TEST(ConnectionTest, BrokenChunkedBodiesEndTheConnectionAfterTheResponse) {
    InProcessServer server(echoTarget);
    struct Case {
        const char* name;
        std::string body;
    };
    const Case cases[] = {
        {"size not hex", "zz\r\nab\r\n0\r\n\r\n"},
        {"17 digits", "00000000000000005\r\nhello\r\n0\r\n\r\n"},
        {"leading space", " 5\r\nhello\r\n0\r\n\r\n"},
        {"no CRLF after the data", "5\r\nhelloXY0\r\n\r\n"},
        {"trailer line without colon", "5\r\nhello\r\n0\r\nbad\r\n\r\n"},
    };
    for (const Case& c : cases) {
        Client client(server);
        client.send(request("POST", "/c", "Transfer-Encoding: chunked\r\n") + c.body +
                    get("/never"));
        client.shutdownWrite();
        EXPECT_EQ(maskDates(client.readToEnd()), ok("/c", "close")) << c.name;
    }
}

TEST(ConnectionTest, AChunkSizeLineIsShorterThanTheReadBuffer) {
    InProcessServer server(echoTarget);
    for (std::size_t length : {4095, 4096}) {
        // The line's length counts its CR LF; the extension pads it.
        const std::string line = "1;" + std::string(length - 4, 'x') + "\r\n";
        Client client(server);
        client.send(request("POST", "/c", "Transfer-Encoding: chunked\r\n") + line +
                    "a\r\n0\r\n\r\n" + get("/next"));
        client.shutdownWrite();
        EXPECT_EQ(maskDates(client.readToEnd()),
                  length == 4095 ? ok("/c") + ok("/next") : ok("/c", "close"))
            << length;
    }
}

TEST(ConnectionTest, HandlerReadsChunkedBodyAndTrailers) {
    Recorder rec;
    InProcessServer server(reading(rec));
    Client client(server);
    client.send(request("POST", "/t", "Transfer-Encoding: chunked\r\nTrailer: X-Sum\r\n") +
                "5\r\nhello\r\n6\r\n world\r\n0\r\nX-Sum: 42\r\nx-other:  a \r\n\r\n" +
                get("/next"));
    client.shutdownWrite();
    EXPECT_EQ(maskDates(client.readToEnd()), ok("read 11") + ok("read 0"));
    EXPECT_EQ(rec.entries(),
              (std::vector<std::string>{"body=hello world", "X-Other=a", "X-Sum=42", "body="}));
}

TEST(ConnectionTest, FixedBodyCutShortFailsTheRead) {
    Recorder rec;
    InProcessServer server(reading(rec));
    Client client(server);
    client.send(request("POST", "/short", "Content-Length: 10\r\n") + "abc");
    client.shutdownWrite();
    EXPECT_EQ(maskDates(client.readToEnd()), ok("read 3", "close"));
    EXPECT_EQ(rec.entries(), (std::vector<std::string>{"error", "body=abc"}));
}

TEST(ConnectionTest, StrayLineEndsAfterPost) {
    InProcessServer server(echoTarget);
    const std::string post = request("POST", "/p", "Content-Length: 3\r\n") + "abc";
    struct Case {
        const char* name;
        std::string bytes;
        std::string reply;
    };
    const Case cases[] = {
        {"CRLF CRLF after POST", post + "\r\n\r\n" + get("/g"), ok("/p") + ok("/g")},
        {"four LF after POST", post + "\n\n\n\n" + get("/g"), ok("/p") + ok("/g")},
        {"one CRLF after POST", post + "\r\n" + get("/g"), ok("/p") + ok("/g")},
        {"six after POST", post + "\r\n\r\n\r\n" + get("/g"), ok("/p") + std::string(plain400)},
        {"CRLF after GET", get("/g") + "\r\n" + get("/h"), ok("/g") + std::string(plain400)},
    };
    for (const Case& c : cases) {
        Client client(server);
        client.send(c.bytes);
        client.shutdownWrite();
        EXPECT_EQ(maskDates(client.readToEnd()), c.reply) << c.name;
    }
    // The look for stray line ends must not wait for input when the next
    // request is already buffered: the client here keeps its side open.
    for (const std::string& after : {std::string(), std::string("\r\n")}) {
        Client client(server);
        client.send(post + after + get("/g"));
        const std::string both = ok("/p") + ok("/g");
        EXPECT_EQ(maskDates(client.read(wireLength(both), 3000)), both) << after.size();
    }
}

TEST(ConnectionTest, PipelinedRequestsAreAnsweredInOrder) {
    InProcessServer server(echoTarget);
    {
        Client client(server);
        client.send(get("/first") + get("/second"));
        EXPECT_EQ(maskDates(client.read(wireLength(ok("/first") + ok("/second")))),
                  ok("/first") + ok("/second"));
    }
    {
        std::string all, expected;
        for (int i = 0; i < 200; ++i) {
            std::string target = "/" + std::to_string(i) + std::string(i % 37, 'z');
            all += get(target);
            expected += ok(target);
        }
        Client client(server);
        client.send(all);
        client.shutdownWrite();
        EXPECT_EQ(maskDates(client.readToEnd()), expected);
    }
}

// One worker that records each target as it starts on it, and spends 3 ms
// on "/slow". While a third client's request holds the worker, `requests` are
// pipelined in one write on one connection and "/o" is sent on another, so
// the worker's next round has both at hand however fast it is; both are
// answered in full. Returns how many of the burst the worker took before "/o".
std::ptrdiff_t takenBeforeOther(std::string_view target, int requests) {
    Recorder rec;
    std::atomic<bool> sent{false};
    InProcessServer server(
        [&](ResponseWriter& w, HttpRequest& r) {
            rec.put(std::string(r.target));
            if (r.target == "/hold") {
                (void)eventually([&] { return sent.load(); });
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (r.target == "/slow") {
                const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3);
                while (std::chrono::steady_clock::now() < until) {
                }
            }
            return writeText(w, std::string(r.target));
        },
        false, 1);
    Client hold(server);
    Client busy(server);
    Client other(server);
    hold.send(get("/hold"));
    EXPECT_TRUE(eventually([&] { return !rec.entries().empty(); }));
    std::string burst;
    for (int i = 0; i < requests; ++i)
        burst += get(target);
    busy.send(burst);
    other.send(get("/o"));
    sent = true;
    EXPECT_EQ(maskDates(hold.read(wireLength(ok("/hold")))), ok("/hold"));
    EXPECT_EQ(maskDates(other.read(wireLength(ok("/o")))), ok("/o"));
    const std::size_t total = requests * wireLength(ok(target));
    EXPECT_EQ(busy.read(total).size(), total);
    const std::vector<std::string> order = rec.entries();
    return std::find(order.begin(), order.end(), "/o") - order.begin() - 1;
}

// Requests that a client pipelined in one write are all at hand, and their
// answers fit the socket buffers unread, so serving them never waits; the
// worker must still take turns with another connection instead of serving
// the first to its end.
TEST(ConnectionTest, APipeliningClientDoesNotKeepItsWorkerFromOthers) {
    const auto at = takenBeforeOther("/b", 1500);
    EXPECT_LT(at, 1500 / 2) << "answered after " << at << " of the first client's requests";
}

// The same when few answers are costly: a turn comes once the round has run
// for a while, not only after a count of answers.
TEST(ConnectionTest, CostlyPipelinedRequestsDoNotKeepTheWorkerFromOthers) {
    const auto at = takenBeforeOther("/slow", 40);
    EXPECT_LT(at, 16) << "answered after " << at << " of the first client's requests";
}

// Requests answered straight from the read buffer complete without
// suspending; this must not deepen the stack, in any build.
TEST(ConnectionTest, HundredThousandPipelinedRequestsOnOneConnection) {
    InProcessServer server([](ResponseWriter&, HttpRequest&) -> Task<void> { co_return; });
    constexpr int count = 100000;
    const std::string one = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    const std::string answer = ok("");
    Client client(server);
    std::thread sender([&] {
        std::string batch;
        for (int i = 0; i < 1000; ++i)
            batch += one;
        for (int i = 0; i < count / 1000; ++i)
            client.send(batch);
        client.shutdownWrite();
    });
    std::string expected;
    for (int i = 0; i < 1000; ++i)
        expected += answer;
    int batches = 0;
    for (; batches < count / 1000; ++batches) {
        std::string got = client.read(wireLength(expected), 60000);
        if (maskDates(got) != expected) break;
    }
    sender.join();
    EXPECT_EQ(batches, count / 1000);
    EXPECT_EQ(client.readToEnd(), "");
}

TEST(ConnectionTest, HandlerFaultIsLoggedAndEndsOnlyItsConnection) {
    InProcessServer server([](ResponseWriter& w, HttpRequest& r) -> Task<void> {
        if (r.target == "/partial") {
            (void)co_await w.writeBody(std::string(3000, 'p'));
            throw std::runtime_error("partial boom");
        }
        if (r.target == "/boom") throw std::runtime_error("boom");
        (void)co_await w.writeBody("fine");
    });
    Client keeper(server);
    keeper.send(get("/before"));
    EXPECT_EQ(maskDates(keeper.read(wireLength(ok("fine")))), ok("fine"));
    {
        Client client(server);
        client.send(get("/boom") + get("/never"));
        EXPECT_EQ(client.readToEnd(), "");
        std::string log = server.logText();
        ASSERT_GE(log.size(), 20u);
        EXPECT_TRUE(log.substr(20).starts_with(
            "http: panic serving 127.0.0.1:" + std::to_string(client.localPort()) + ": boom\n"))
            << log;
    }
    {
        // What reached the output buffer goes out; the body is never finished.
        Client client(server);
        client.send(get("/partial"));
        std::string got = maskDates(client.readToEnd());
        EXPECT_EQ(got,
                  "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\n"
                  "Transfer-Encoding: chunked\r\n\r\nbb8\r\n" +
                      std::string(3000, 'p') + "\r\n");
        EXPECT_NE(server.logText().find("http: panic serving 127.0.0.1:" +
                                        std::to_string(client.localPort()) + ": partial boom\n"),
                  std::string::npos);
    }
    // Other connections carry on.
    keeper.send(get("/after"));
    EXPECT_EQ(maskDates(keeper.read(wireLength(ok("fine")))), ok("fine"));
}

Task<void> writeMuch(ResponseWriter& w, Recorder* rec) {
    const std::string piece(65536, 'm');
    int refused = 0;
    for (int i = 0; i < 256; ++i)
        if (!co_await w.writeBody(piece)) ++refused;
    rec->put(refused > 0 ? "refused" : "all written");
}

TEST(ConnectionTest, PeerVanishingMidResponseEndsTheConnectionQuietly) {
    Recorder rec;
    InProcessServer server([&rec](ResponseWriter& w, HttpRequest&) { return writeMuch(w, &rec); });
    {
        Client client(server);
        client.send(get("/much"));
        EXPECT_EQ(maskDates(client.readHead()),
                  "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n");
    }
    // The handler runs to its end with its writes refused; nothing is logged.
    EXPECT_TRUE(server.waitAllClosed());
    EXPECT_EQ(rec.entries(), std::vector<std::string>{"refused"});
    EXPECT_EQ(server.logText(), "");
}

TEST(ConnectionTest, FaultOverIpv6NamesTheBracketedPeer) {
    InProcessServer server(
        [](ResponseWriter&, HttpRequest&) -> Task<void> { throw std::runtime_error("v6"); },
        /*ipv6=*/true);
    Client client(server);
    client.send(get("/"));
    EXPECT_EQ(client.readToEnd(), "");
    std::string log = server.logText();
    ASSERT_GE(log.size(), 20u);
    EXPECT_TRUE(log.substr(20).starts_with(
        "http: panic serving [::1]:" + std::to_string(client.localPort()) + ": v6\n"))
        << log;
}

}  // namespace
}  // namespace staticd::test

// The real binary at its descriptor limit: connections it already holds are
// still answered while accept4 keeps failing with EMFILE, a file that cannot
// be opened for want of a descriptor is a plain 500, and serving recovers as
// descriptors come back.

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process_probe.h"
#include "server/listener.h"
#include "support.h"

namespace staticd::test {
namespace {

constexpr std::string_view internalError =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 26\r\n\r\n";

Response ask(int fd, const std::string& request, bool bodyless = false) {
    sendAll(fd, request);
    auto r = readResponse(fd, bodyless);
    if (!r) throw std::runtime_error("no response to " + request);
    return *r;
}

// The limit that leaves exactly `free` descriptor slots open beside what pid
// holds at rest (descriptors above a limit take no slot). At rest means the
// same numbers over several reads: workers still starting up, or a passing
// descriptor, would otherwise skew the count.
long limitLeaving(pid_t pid, int free) {
    std::vector<int> held = descriptorNumbers(pid);
    for (int same = 0; same < 5;) {
        ::usleep(20000);
        std::vector<int> now = descriptorNumbers(pid);
        same = now == held ? same + 1 : 0;
        held = std::move(now);
    }
    long limit = 0;
    std::size_t below = 0;
    while (limit - static_cast<long>(below) < free) {
        ++limit;
        while (below < held.size() && held[below] < limit)
            ++below;
    }
    return limit;
}

// Descriptors of pid below limit.
int slotsInUse(pid_t pid, long limit) {
    int n = 0;
    for (int fd : descriptorNumbers(pid))
        n += fd < limit;
    return n;
}

TEST(DescriptorExhaustion, HeldConnectionsAreServedThroughAcceptFailuresAndRecover) {
    if (!probeNetwork().ipv4Mapped) GTEST_SKIP() << "the expected texts name [::]";
    TempDir root;
    root.write("a.txt", "hello\n");
    root.mkdir("d");
    root.write("d/index.html", "<p>home</p>\n");

    // The limit is set on the running server, from what it holds at rest.
    RunningServer server(root.path());
    const pid_t pid = server.process.pid();
    ASSERT_TRUE(eventually([&] { return openSockets(pid) == 1; }));
    const long limit = limitLeaving(pid, 4);
    setDescriptorLimit(pid, limit);

    // The first file answer also loads the media-type files, which needs a
    // descriptor of its own once per process.
    int a = connectTo(server.port);
    EXPECT_EQ(ask(a, get("/a.txt")).body, "hello\n");

    // Three more connections take the last free descriptors.
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i)
        fillers.push_back(connectTo(server.port));
    ASSERT_TRUE(eventually([&] { return openSockets(pid) == 5; }));
    // A descriptor the server held at rest may have been a passing one; take
    // any slot that is still free the same way.
    for (int extra = 0; extra < 4 && slotsInUse(pid, limit) < limit; ++extra) {
        int sockets = openSockets(pid);
        fillers.push_back(connectTo(server.port));
        ASSERT_TRUE(eventually([&] { return openSockets(pid) > sockets; }));
    }
    ASSERT_EQ(slotsInUse(pid, limit), limit);

    // open(2) now fails with EMFILE: an ordinary 500 on a connection that
    // stays usable.
    Response r = ask(a, get("/a.txt"));
    EXPECT_EQ(maskDates(r.head), internalError);
    EXPECT_EQ(r.body, "500 Internal Server Error\n");
    r = ask(a, get("/d/"));
    EXPECT_EQ(maskDates(r.head), internalError);

    // A new connection waits in the queue while accept4 fails and backs off.
    int queued = connectTo(server.port);
    const std::string retry = "http: Accept error: accept tcp [::]:" + std::to_string(server.port) +
                              ": accept4: too many open files; retrying in ";
    ASSERT_TRUE(server.process.waitForStderr(retry + "20ms")) << server.process.stderrText();

    // Answers that need no descriptor, and the 500 again, all during the
    // back-off.
    int b = fillers[0];
    r = ask(b, get("/d/index.html"));
    EXPECT_EQ(r.status(), 301);
    EXPECT_EQ(r.header("Location"), "./");
    r = ask(b, "OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    r = ask(b, "HEAD /a.txt HTTP/1.1\r\nHost: t\r\n\r\n", true);
    EXPECT_EQ(maskDates(r.head), internalError);
    EXPECT_EQ(ask(b, get("/a.txt")).body, "500 Internal Server Error\n");

    // Two freed descriptors: the queued connection takes one, its file the
    // other.
    ::close(fillers[1]);
    ::close(fillers[2]);
    for (std::size_t i = 3; i < fillers.size(); ++i)
        ::close(fillers[i]);
    ASSERT_TRUE(eventually([&] { return openSockets(pid) == 4; })) << server.process.stderrText();
    r = ask(queued, get("/a.txt"));
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.body, "hello\n");
    EXPECT_EQ(ask(a, get("/a.txt")).body, "hello\n");

    // With one descriptor left the directory opens but its index page does
    // not, and that failure is silent: the directory is listed.
    r = ask(queued, get("/d/"));
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.body, "<pre>\n<a href=\"index.html\">index.html</a>\n</pre>\n");
    ::close(b);
    ASSERT_TRUE(eventually([&] { return openSockets(pid) == 3; }));
    EXPECT_EQ(ask(queued, get("/d/")).body, "<p>home</p>\n");

    // The accept that ended the back-off started the delay over: the next
    // run of failures waits 5ms first again.
    auto count = [&](const std::string& text) {
        std::string log = server.process.stderrText();
        std::size_t n = 0;
        for (std::size_t at = 0; (at = log.find(text, at)) != std::string::npos; ++at)
            ++n;
        return n;
    };
    const std::size_t fresh = count(retry + "5ms");
    ASSERT_GE(fresh, 1u);
    std::vector<int> more;
    for (int i = 0; i < 8 && slotsInUse(pid, limit) < limit; ++i) {
        int sockets = openSockets(pid);
        more.push_back(connectTo(server.port));
        ASSERT_TRUE(eventually([&] { return openSockets(pid) > sockets; }));
    }
    ASSERT_EQ(slotsInUse(pid, limit), limit);
    int late = connectTo(server.port);
    ASSERT_TRUE(eventually([&] { return count(retry + "5ms") == fresh + 1; }))
        << server.process.stderrText();
    for (int fd : more)
        ::close(fd);
    ASSERT_TRUE(eventually([&] { return openSockets(pid) == 4; })) << server.process.stderrText();
    EXPECT_EQ(ask(late, get("/a.txt")).body, "hello\n");
    ::close(late);

    // Nothing but the back-off lines was logged, and the process lives on.
    std::string log = server.process.stderrText();
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = log.find('\n', at)) != std::string::npos; ++at)
        ++lines;
    std::size_t retries = 0;
    for (std::size_t at = 0; (at = log.find(retry, at)) != std::string::npos; ++at)
        ++retries;
    EXPECT_EQ(lines, retries + 1) << log;
    EXPECT_FALSE(server.process.waitExit(0).has_value());
    ::close(a);
    ::close(queued);
}

}  // namespace
}  // namespace staticd::test

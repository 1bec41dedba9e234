// Memory that idle connections hold. With no connection cap and no idle
// time-out, what a kept-alive connection holds between requests is the only
// bound on the server's memory: it must not depend on the size of the heads
// the connection sent before.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "process_probe.h"
#include "support.h"

namespace staticd::test {
namespace {

TEST(IdleMemory, KeptConnectionsDoNotHoldTheStorageOfALargeHead) {
    if (underSanitizer()) GTEST_SKIP() << "resident memory means little under a sanitizer";
    TempDir root;
    root.write("a.txt", "hello\n");
    RunningServer server(root.path());
    const pid_t pid = server.process.pid();

    // Each connection sends one head with a 900000-byte header line (within
    // the head limit) and is answered.
    constexpr int connections = 200;
    const std::string request =
        "GET /a.txt HTTP/1.1\r\nHost: t\r\nX-Large: " + std::string(900000, 'v') + "\r\n\r\n";
    auto open = [&](std::vector<int>& fds) {
        for (int i = 0; i < connections; ++i) {
            int fd = connectTo(server.port);
            sendAll(fd, request);
            auto r = readResponse(fd);
            ASSERT_TRUE(r.has_value());
            ASSERT_EQ(r->body, "hello\n");
            fds.push_back(fd);
        }
    };

    // A first round, closed again, leaves the allocator of every worker with
    // as much cached memory as such heads need.
    std::vector<int> closed;
    ASSERT_NO_FATAL_FAILURE(open(closed));
    for (int fd : closed)
        ::close(fd);
    ASSERT_TRUE(eventually([&] { return openSockets(pid) == 1; }));
    const long before = residentKiB(pid);

    // The second round stays open and silent.
    std::vector<int> idle;
    ASSERT_NO_FATAL_FAILURE(open(idle));
    const long after = residentKiB(pid);

    // Kept per connection, those heads would come to 175 MiB at the least.
    EXPECT_LT(after - before, 64 * 1024)
        << before << " KiB before, " << after << " KiB with " << connections << " idle";

    // The connections are still usable.
    sendAll(idle.front(), get("/a.txt"));
    auto r = readResponse(idle.front());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "hello\n");
    for (int fd : idle)
        ::close(fd);
}

// After a 431 the server shuts down its sending side and waits 500 ms before
// it closes; a client can open such waits as fast as it can send heads.
TEST(IdleMemory, ConnectionsInTheirCloseWaitDoNotHoldTheirHead) {
    if (underSanitizer()) GTEST_SKIP() << "resident memory means little under a sanitizer";
    TempDir root;
    RunningServer server(root.path());
    const pid_t pid = server.process.pid();
    const std::string tooLarge =
        "GET / HTTP/1.1\r\nHost: t\r\nX-Large: " + std::string(1100000, 'v') + "\r\n\r\n";
    auto refuse = [&](int count) {
        for (int i = 0; i < count; ++i) {
            int fd = connectTo(server.port);
            sendAll(fd, tooLarge);
            std::string reply = readUntilClose(fd);
            resetAndClose(fd);
            ASSERT_EQ(reply.substr(0, 44), "HTTP/1.1 431 Request Header Fields Too Large");
        }
    };

    // Three rounds over every worker fill the allocator caches.
    ASSERT_NO_FATAL_FAILURE(refuse(45));
    ASSERT_TRUE(eventually([&] { return openSockets(pid) == 1; }));
    const long before = residentKiB(pid);

    // One refused head at a time, each followed by a reset: a server that
    // frees the head before its close wait needs no more memory than before.
    // (On a machine too slow to overlap the waits this passes either way.)
    ASSERT_NO_FATAL_FAILURE(refuse(100));
    const long after = residentKiB(pid);
    EXPECT_LT(after - before, 32 * 1024) << before << " KiB before, " << after << " KiB after";
}

}  // namespace
}  // namespace staticd::test

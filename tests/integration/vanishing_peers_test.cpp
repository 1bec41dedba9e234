// Peers that reset their connection at every stage of an exchange: in the
// head, in a request body, while a 16 MiB file or a multipart range body is
// being sent, and during the wait before close after a 431 or an unread large
// body. The server must go on serving and give back every descriptor, and its
// memory must not grow with the number of such peers.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "process_probe.h"
#include "support.h"

namespace staticd::test {
namespace {

constexpr std::size_t bigSize = 16 << 20;

// Reads until at least `want` bytes or the end of the stream arrived.
std::string readAtLeast(int fd, std::size_t want) {
    std::string out;
    char buf[65536];
    while (out.size() < want) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

struct Scenario {
    const char* name;
    std::function<void(int fd)> run;  // leaves the socket for the reset
    int rounds;
    // Sends a head of more than 1 MiB: the allocator's caches then swing by
    // megabytes with the number of heads in flight, so resident memory is
    // measured without these.
    bool largeHead = false;
};

std::vector<Scenario> scenarios() {
    return {
        {"reset in the request head",
         [](int fd) { sendAll(fd, "GET /small.txt HTTP/1.1\r\nHost: t\r\nX-Pad: abcdef"); }, 400},
        {"reset in a request body the server reads",
         [](int fd) {
             sendAll(fd,
                     "OPTIONS * HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n"
                     "Content-Length: 4000\r\n\r\n");
             readAtLeast(fd, 25);  // the interim line: the server is reading the body
             sendAll(fd, std::string(1000, 'b'));
         },
         400},
        {"reset in a request body the server drains",
         [](int fd) {
             sendAll(fd, "PUT /small.txt HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n" +
                             std::string(5000, 'b'));
         },
         400},
        {"reset before reading a 16 MiB answer", [](int fd) { sendAll(fd, get("/big.bin")); }, 400},
        {"reset while a 16 MiB file is sent",
         [](int fd) {
             sendAll(fd, get("/big.bin"));
             readAtLeast(fd, 200000);
         },
         400},
        {"reset in a multipart range body",
         [](int fd) {
             sendAll(fd, get("/big.bin", "Range: bytes=0-5000000,6000000-12000000,-1000\r\n"));
             readAtLeast(fd, 200000);
         },
         400},
        {"reset in the close wait after a 431",
         [](int fd) {
             sendAll(fd, "GET /small.txt HTTP/1.1\r\nHost: t\r\nX-Big: " +
                             std::string(1100000, 'h') + "\r\n\r\n");
             readAtLeast(fd, 143);
         },
         150, true},
        {"reset in the close wait after an unread 300000-byte body",
         [](int fd) {
             sendAll(fd, "GET /small.txt HTTP/1.1\r\nHost: t\r\nContent-Length: 300000\r\n\r\n");
             readUntilClose(fd);  // the answer, then the end of the sending direction
         },
         400},
    };
}

enum class Heads { any, small, large };

// Runs the chosen scenarios, each `scale` quarters of its rounds, over a few
// client threads.
void runScenarios(int port, int scale, Heads heads, std::atomic<int>& failures) {
    const std::vector<Scenario> all = scenarios();
    std::vector<std::pair<const Scenario*, int>> jobs;
    for (const Scenario& s : all) {
        if (heads != Heads::any && s.largeHead != (heads == Heads::large)) continue;
        for (int i = 0; i < s.rounds * scale / 4; ++i)
            jobs.emplace_back(&s, i);
    }
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            // Interleave the scenarios so that every kind runs beside the others.
            for (std::size_t j; (j = next.fetch_add(1)) < jobs.size();) {
                const Scenario& s = *jobs[(j * 7919) % jobs.size()].first;
                try {
                    int fd = connectTo(port);
                    s.run(fd);
                    resetAndClose(fd);
                } catch (const std::exception&) {
                    failures.fetch_add(1);
                }
            }
        });
    }
    for (auto& t : threads)
        t.join();
}

TEST(VanishingPeers, ServerKeepsServingAndGivesEverythingBack) {
    TempDir root;
    root.write("small.txt", "small\n");
    std::string big(bigSize, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + i % 23);
    root.write("big.bin", big);
    RunningServer server(root.path());
    const pid_t pid = server.process.pid();
    std::atomic<int> failures{0};

    // A first pass fills the buffer pools and allocator caches of every
    // worker; what it leaves is the baseline. Large heads no longer leave
    // their storage in the allocator's heap, so the small heads fill it.
    runScenarios(server.port, 1, Heads::any, failures);
    runScenarios(server.port, 3, Heads::small, failures);
    ASSERT_EQ(failures.load(), 0);
    ASSERT_TRUE(eventually([&] { return openSockets(pid) == 1; }));
    const int descriptors = openDescriptors(pid);
    const long rssBefore = residentKiB(pid);

    runScenarios(server.port, 3, Heads::small, failures);
    ASSERT_TRUE(eventually([&] { return openSockets(pid) == 1; }));
    const long rssAfter = residentKiB(pid);
    // About 2100 vanished peers: holding as little as a read buffer for each
    // of them would add 8 MiB.
    if (!underSanitizer()) {
        EXPECT_LT(rssAfter - rssBefore, 2048)
            << rssBefore << " KiB before, " << rssAfter << " after";
    }

    runScenarios(server.port, 3, Heads::large, failures);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(eventually([&] { return openDescriptors(pid) == descriptors; }))
        << openDescriptors(pid) << " descriptors, " << descriptors << " before";

    Response r = fetch(server.port, get("/small.txt"));
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.body, "small\n");
    int fd = connectTo(server.port);
    sendAll(fd, get("/big.bin", "Connection: close\r\n"));
    auto whole = readResponse(fd);
    ::close(fd);
    ASSERT_TRUE(whole.has_value());
    EXPECT_TRUE(whole->body == big);
    EXPECT_FALSE(server.process.waitExit(0).has_value());
    // Peers that vanish are never logged: only the start-up line is there.
    std::string log = server.process.stderrText();
    EXPECT_EQ(log.find('\n'), log.size() - 1) << log;
}

}  // namespace
}  // namespace staticd::test

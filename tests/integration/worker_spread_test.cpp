// The real binary on two CPUs: keep-alive connections that arrive in a burst
// end up spread over both workers, and every answer stays exact while they
// change workers between requests.

#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support.h"

namespace staticd::test {
namespace {

// The number of descriptors each epoll instance of pid watches, less the
// listener and the wake-up descriptor that every worker's instance holds:
// the connections of each worker.
std::vector<int> connectionsPerWorker(pid_t pid) {
    std::vector<int> counts;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd", ec)) {
        std::error_code linkError;
        if (std::filesystem::read_symlink(entry.path(), linkError).string() !=
            "anon_inode:[eventpoll]")
            continue;
        std::ifstream info(proc + "/fdinfo/" + entry.path().filename().string());
        int watched = 0;
        for (std::string line; std::getline(info, line);)
            if (line.starts_with("tfd:")) ++watched;
        counts.push_back(watched - 2);
    }
    return counts;
}

// Runs the child on two CPUs, so that it starts two workers.
class TwoCpus {
  public:
    TwoCpus() {
        sched_getaffinity(0, sizeof saved_, &saved_);
        cpu_set_t two;
        CPU_ZERO(&two);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &two);
                ++taken;
            }
        }
        ok_ = CPU_COUNT(&two) == 2 && sched_setaffinity(0, sizeof two, &two) == 0;
    }
    ~TwoCpus() { sched_setaffinity(0, sizeof saved_, &saved_); }
    bool ok() const { return ok_; }

  private:
    cpu_set_t saved_;
    bool ok_ = false;
};

TEST(WorkerSpread, ABurstOfKeepAliveConnectionsIsSpreadOverTheWorkers) {
    TempDir root;
    std::string body(3000, 'x');
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>('a' + i % 26);
    root.write("f.txt", body);

    std::optional<RunningServer> server;
    {
        TwoCpus pin;
        if (!pin.ok()) GTEST_SKIP() << "needs two CPUs";
        server.emplace(root.path());
    }
    const pid_t pid = server->process.pid();
    constexpr int connections = 24;
    std::vector<int> fds;
    for (int i = 0; i < connections; ++i)
        fds.push_back(connectTo(server->port));

    // Each connection waits for its next request between two rounds: that
    // is when it may change workers.
    for (int round = 0; round < 3; ++round) {
        for (int fd : fds)
            sendAll(fd, "GET /f.txt HTTP/1.1\r\nHost: t\r\n\r\n");
        for (int fd : fds) {
            auto r = readResponse(fd);
            ASSERT_TRUE(r) << "round " << round;
            EXPECT_EQ(r->status(), 200);
            EXPECT_EQ(r->body, body);
        }
    }

    // However the kernel handed them out, neither worker holds clearly more
    // than the other: at most one more, and a quarter of the smaller count.
    std::vector<int> counts;
    bool even = false;
    for (int i = 0; i < 200 && !even; ++i) {
        counts = connectionsPerWorker(pid);
        if (counts.size() == 2 && counts[0] + counts[1] == connections) {
            const int fewer = std::min(counts[0], counts[1]);
            even = std::max(counts[0], counts[1]) <= fewer + 1 + fewer / 4;
        }
        if (!even) usleep(10000);
    }
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_TRUE(even) << counts[0] << " and " << counts[1];
    for (int fd : fds)
        ::close(fd);
}

}  // namespace
}  // namespace staticd::test

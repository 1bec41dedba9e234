/*
 * Checks that the logger puts a local date and time before each message, ends it with a line feed,
 * and hands it over in one write, even with many threads logging. The log descriptor is
 * process-wide state, so the tests point it at a socket or pipe of their own and set it back to 2
 * before closing that. The fixture reads writes back one at a time, while the thread test collects
 * a byte stream and takes it apart afterwards.
 */
#include "base/logger.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace staticd {
namespace {

constexpr std::size_t prefixLength = 20;  // "YYYY/MM/DD HH:MM:SS "

// Log lines go to one end of a datagram socket pair, so that each write(2)
// arrives as one message of its own.
class LoggerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Datagram sockets keep message boundaries. With a stream socket two writes could arrive
        // as one, and the one-write check would prove nothing.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds_), 0);
        setLogFd(fds_[1]);
    }
    void TearDown() override {
        // The logger is moved off the socket before the socket is closed, since a closed
        // descriptor's number can be reused for another file.
        setLogFd(2);
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    // One write's worth of bytes, or nothing if no write is pending.
    std::optional<std::string> nextWrite() {
        // A datagram longer than the buffer would be cut off. The longest line tested is 20 +
        // 20000 + 1 = 20021 bytes, well within these 65536.
        std::string buf(1 << 16, '\0');
        // Without MSG_DONTWAIT the check that no second write is pending would block forever.
        ssize_t n = ::recv(fds_[0], buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) return std::nullopt;
        buf.resize(static_cast<std::size_t>(n));
        return buf;
    }

    int fds_[2] = {-1, -1};
};

std::string formatPrefix(std::time_t t, bool local) {
    std::tm tm{};
    if (local) {
        localtime_r(&t, &tm);
    } else {
        gmtime_r(&t, &tm);
    }
    char buf[32];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    return std::string(buf, n);
}

TEST_F(LoggerTest, OneWritePerLineWithTheLineFeedAddedOnce) {
    struct Case {
        std::string message, want;
    };
    const Case cases[] = {
        {"Listening at 0.0.0.0:8043...", "Listening at 0.0.0.0:8043...\n"},
        {"ends with a line feed\n", "ends with a line feed\n"},
        {"", "\n"},
        {"\n", "\n"},
        {"two\nlines", "two\nlines\n"},
        {"trailing\n\n", "trailing\n\n"},
        {std::string(20000, 'x'), std::string(20000, 'x') + "\n"},
    };
    for (const auto& c : cases) {
        logLine(c.message);
        auto got = nextWrite();
        ASSERT_TRUE(got.has_value());
        ASSERT_GE(got->size(), prefixLength);
        EXPECT_EQ(got->substr(prefixLength), c.want);
        EXPECT_FALSE(nextWrite().has_value()) << "a line took more than one write";
    }
}

TEST_F(LoggerTest, PrefixIsTheLocalDateAndTime) {
    // A zone five and a half hours behind UTC tells local time from UTC.
    const char* oldTz = std::getenv("TZ");
    // The old value is copied because setenv may invalidate the pointer that getenv returned.
    std::optional<std::string> saved;
    if (oldTz != nullptr) saved = oldTz;
    ::setenv("TZ", "XYZ+05:30", 1);
    ::tzset();

    // The clock may move to the next second during the call, so any second from before to after is
    // accepted as the logged one.
    std::time_t before = std::time(nullptr);
    logLine("tick");
    std::time_t after = std::time(nullptr);
    auto got = nextWrite();

    // The zone is restored before the first ASSERT, because a failed ASSERT leaves the test at
    // once and would leave the changed zone to later tests.
    if (saved) {
        ::setenv("TZ", saved->c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();

    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), prefixLength + 5);
    const std::string prefix = got->substr(0, prefixLength);
    // The expected text is built from UTC by subtracting 19800 seconds by hand, so it does not
    // depend on the zone setting under test.
    bool matched = false;
    for (std::time_t t = before; t <= after && !matched; ++t)
        matched = prefix == formatPrefix(t - (5 * 3600 + 30 * 60), false);
    EXPECT_TRUE(matched) << prefix;
    // Shape: four-digit year, slashes, two-digit fields, 24-hour clock.
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u, 17u, 18u})
        EXPECT_TRUE(prefix[i] >= '0' && prefix[i] <= '9') << prefix;
    EXPECT_EQ(prefix[4], '/');
    EXPECT_EQ(prefix[7], '/');
    EXPECT_EQ(prefix[10], ' ');
    EXPECT_EQ(prefix[13], ':');
    EXPECT_EQ(prefix[16], ':');
    EXPECT_EQ(prefix[19], ' ');
}

TEST(Logger, LinesFromManyThreadsNeverInterleave) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    setLogFd(fds[1]);

    // Lines longer than the pipe's atomic-write size, so that an unguarded
    // writer would be split by the others whenever the pipe fills up.
    constexpr int threads = 8;
    constexpr int linesPerThread = 40;
    constexpr std::size_t bodyLength = 9000;
    auto message = [&](int t, int i) {
        std::string m = "thread " + std::to_string(t) + " line " + std::to_string(i) + " ";
        // Each thread fills its lines with its own letter, 'a' for thread 0 up to 'h' for thread
        // 7, so bytes from another thread stand out.
        m.append(bodyLength, static_cast<char>('a' + t));
        return m;
    };

    std::string received;
    // The pipe must be drained while the writers run: they send nearly 3 MB in all, and once the
    // pipe is full they would block and never be joined.
    std::thread reader([&] {
        char buf[8192];
        for (;;) {
            ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            received.append(buf, static_cast<std::size_t>(n));
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < linesPerThread; ++i)
                logLine(message(t, i));
        });
    for (auto& w : writers)
        w.join();
    // Order matters: the writers are done, the logger lets go of the pipe, and closing the write
    // end then makes read return 0. Joining the reader before that close would hang.
    setLogFd(2);
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);

    std::vector<int> nextLine(threads, 0);
    std::size_t pos = 0;
    int lines = 0;
    while (pos < received.size()) {
        std::size_t end = received.find('\n', pos);
        // Text left without a line feed means that a line was cut short.
        ASSERT_NE(end, std::string::npos);
        std::string line = received.substr(pos, end - pos);
        pos = end + 1;
        ASSERT_GT(line.size(), prefixLength + 7);
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.c_str() + prefixLength, "thread %d line %d ", &t, &i), 2)
            << line.substr(0, 80);
        // The number comes from received text, so its range is checked before it is used as an
        // index.
        ASSERT_TRUE(t >= 0 && t < threads);
        EXPECT_EQ(i, nextLine[t]) << "lines of one thread keep their order";
        nextLine[t] = i + 1;
        ASSERT_EQ(line.substr(prefixLength), message(t, i)) << "line of thread " << t;
        ++lines;
    }
    EXPECT_EQ(lines, threads * linesPerThread);
}

}  // namespace
}  // namespace staticd

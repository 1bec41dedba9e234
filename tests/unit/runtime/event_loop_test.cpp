/*
 * Drives real EventLoop objects on the test's own thread: timers, socket readiness, deferral, and
 * the choice of a peer with fewer connections. Apart from the peer table, the tests post a lambda
 * that spawns coroutines and then call run(), which returns after a coroutine has called stop().
 * The coroutines write their results through pointers to the test's locals, so those locals must
 * outlive run(), and the results are checked after it.
 */
#include "runtime/event_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "runtime/io.h"
#include "runtime/task.h"

namespace staticd {
namespace {

TEST(EventLoop, TimersFireInDeadlineOrder) {
    EventLoop loop;
    std::vector<int> order;
    auto sleeper = [](EventLoop* l, std::vector<int>* out, int ms, bool last) -> Task<void> {
        co_await sleepFor(ms);
        out->push_back(ms);
        if (last) l->stop();
    };
    loop.post([&] {
        // The start order differs from the deadline order, so a loop that resumed sleepers as they
        // were started would record 30 first. Only the longest sleeper stops the loop; an earlier
        // stop would leave the later values out.
        spawn(sleeper(&loop, &order, 30, true));
        spawn(sleeper(&loop, &order, 10, false));
        spawn(sleeper(&loop, &order, 20, false));
        spawn(sleeper(&loop, &order, 0, false));
    });
    loop.run();
    EXPECT_EQ(order, (std::vector<int>{0, 10, 20, 30}));
}

TEST(EventLoop, ReadSuspendsOnlyUntilDataArrives) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    EventLoop loop;
    IoWaiter waiter;
    std::string got;
    loop.post([&] {
        ASSERT_EQ(loop.add(sv[0], &waiter), 0);
        // This lambda object is a temporary that dies with the statement, while its coroutine
        // lives on past the first suspension. What it needs is passed as parameters, which are
        // copied into the frame; captures would dangle.
        spawn([](int fd, IoWaiter* w, std::string* out, EventLoop* l) -> Task<void> {
            char buf[16];
            for (;;) {
                co_await ReadableAwaitable{*w};
                ssize_t n = recvSome(fd, *w, buf, sizeof buf);
                // -EAGAIN means the socket is empty for now, so the coroutine waits again. Zero is
                // the end of input and other negative values are errors; both leave the loop and
                // reach stop().
                if (n == -EAGAIN) continue;
                if (n <= 0) break;
                out->append(buf, static_cast<std::size_t>(n));
            }
            l->stop();
        }(sv[0], &waiter, &got, &loop));
        // Data written after the reader suspended wakes it.
        spawn([](int fd) -> Task<void> {
            co_await sleepFor(5);
            EXPECT_EQ(::write(fd, "abc", 3), 3);
            co_await sleepFor(5);
            ::shutdown(fd, SHUT_WR);
        }(sv[1]));
    });
    loop.run();
    EXPECT_EQ(got, "abc");
    ::close(sv[0]);
    ::close(sv[1]);
}

// A coroutine with endless work defers between its steps; the loop must
// still poll and resume what became ready meanwhile, not run it to the end.
TEST(EventLoop, ACoroutineThatKeepsDeferringLeavesRoomForEvents) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    EventLoop loop;
    IoWaiter waiter;
    int turns = 0;
    int turnsWhenRead = -1;
    loop.post([&] {
        ASSERT_EQ(loop.add(sv[0], &waiter), 0);
        spawn([](int fd, IoWaiter* w, int* turns, int* seen) -> Task<void> {
            char buf[4];
            for (;;) {
                co_await ReadableAwaitable{*w};
                if (recvSome(fd, *w, buf, sizeof buf) == -EAGAIN) continue;
                *seen = *turns;
                break;
            }
        }(sv[0], &waiter, &turns, &turnsWhenRead));
        spawn([](int fd, int* turns, int* seen, EventLoop* l) -> Task<void> {
            // The bound makes a loop that never polls fail instead of hang: seen would stay -1 and
            // miss the lower limit. The byte goes out in turn 1 and the counter rises only after
            // the deferral resumes, so 1 is the earliest value the reader can record.
            for (; *turns < 100000 && *seen < 0; ++*turns) {
                if (*turns == 1) {
                    EXPECT_EQ(::write(fd, "x", 1), 1);
                }
                co_await DeferAwaitable{};
            }
            l->stop();
        }(sv[1], &turns, &turnsWhenRead, &loop));
    });
    loop.run();
    EXPECT_GE(turnsWhenRead, 1);
    EXPECT_LE(turnsWhenRead, 3);
    ::close(sv[0]);
    ::close(sv[1]);
}

TEST(EventLoop, AnIdleConnectionGoesToTheEmptiestPeerOnlyWhenClearlyAhead) {
    struct Case {
        std::array<int, 4> counts;
        int self;
        int expected;  // -1: stays
    };
    const Case cases[] = {
        {{0, 0, 0, 0}, 0, -1},    {{1, 0, 0, 0}, 0, -1},      // one ahead is within the margin
        {{2, 0, 0, 0}, 0, 1},                                 // the first of the emptiest
        {{2, 1, 0, 1}, 0, 2},     {{19, 16, 15, 16}, 0, -1},  // 19 <= 15 + 1 + 3
        {{20, 16, 15, 16}, 0, 2}, {{15, 21, 30, 16}, 0, -1},  // already the emptiest
        {{9, 9, 0, 9}, 3, 2},
    };
    for (const Case& c : cases) {
        std::array<EventLoop, 4> loops;
        std::vector<EventLoop*> all;
        for (EventLoop& l : loops)
            all.push_back(&l);
        for (std::size_t i = 0; i < loops.size(); ++i) {
            // No loop runs in this test; the counts come from connectionStarted() alone. With 15
            // as the lowest count, 19 stays and 20 moves to index 2.
            loops[i].setPeers(all);
            for (int n = 0; n < c.counts[i]; ++n)
                loops[i].connectionStarted();
        }
        EventLoop* want = c.expected < 0 ? nullptr : &loops[static_cast<std::size_t>(c.expected)];
        EXPECT_EQ(loops[static_cast<std::size_t>(c.self)].emptierPeer(), want)
            << c.counts[0] << "," << c.counts[1] << "," << c.counts[2] << "," << c.counts[3];
    }
}

}  // namespace
}  // namespace staticd

/*
 * Checks with real sockets that a coroutine waiting for input resumes on another loop's thread
 * when that loop is clearly emptier, and on its own otherwise. In the first test `from` runs on
 * the test thread and `to` on a second one, and the coroutine notes its thread before and after
 * the wait. Its results are read once both loops have ended.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "runtime/event_loop.h"
#include "runtime/idle_wait.h"
#include "runtime/io.h"
#include "runtime/task.h"
#include "runtime/turns.h"

namespace staticd {
namespace {

struct Seen {
    std::string got;
    std::thread::id waitedOn, readOn;
};

// An idle socket as a connection holds it.
struct Idle : IdleSocket {
    explicit Idle(int f) : IdleSocket{f, {}, {}} {}

    IdleWait waitIdle() { return IdleWait{*this}; }
    // Everything up to the end of input.
    Task<std::string> readAll() {
        std::string got;
        char buf[64];
        for (;;) {
            co_await ReadableAwaitable{waiter};
            ssize_t n = recvSome(fd, waiter, buf, sizeof buf);
            if (n == -EAGAIN) continue;
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        co_return got;
    }
};

// One more connection on `from` than the margin allows: the waiting one
// moves. The bytes are sent while it is between the two epoll sets.
Task<void> waitThenRead(int fd, int peer, EventLoop* from, Seen* seen) {
    Idle c{fd};
    EXPECT_EQ(from->add(fd, &c.waiter), 0);
    // The two starts make it 2 against 0. With only one, the lead would be within the margin and
    // the connection would stay.
    from->connectionStarted();
    from->connectionStarted();
    c.waiter.readable = false;  // drained, as an idle connection's socket is
    // A nonzero count, so that the zero checked after the wait shows that the wait began a new
    // turn.
    c.turns.countSent(100);
    seen->waitedOn = std::this_thread::get_id();
    EXPECT_EQ(::write(peer, "abc", 3), 3);
    co_await c.waitIdle();
    seen->readOn = std::this_thread::get_id();
    EXPECT_EQ(c.turns.sent(), 0u);  // waiting let the others run
    EXPECT_EQ(c.waiter.error, 0);
    seen->got = co_await c.readAll();
    // After the move current() is `to`, so the end is counted there: `from` went from 2 to 1 by
    // the move, `to` from 0 to 1 and now back to 0.
    EventLoop::current()->connectionEnded();
    EventLoop::current()->stop();
    // This call comes from the other thread. The test thread is still inside from.run() and would
    // never get to the join without it.
    from->stop();
}

TEST(IdleWait, AConnectionMovesToAnEmptierWorkerAndReadsThere) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    EventLoop from, to;
    from.setPeers({&from, &to});
    to.setPeers({&from, &to});
    std::thread toThread([&] { to.run(); });
    Seen seen;
    from.post([&] {
        spawn(waitThenRead(sv[0], sv[1], &from, &seen));
        ::shutdown(sv[1], SHUT_WR);
    });
    from.run();
    // Taken before join(), because a joined thread object only returns the empty id.
    const std::thread::id toId = toThread.get_id();
    toThread.join();
    EXPECT_EQ(seen.got, "abc");
    EXPECT_NE(seen.waitedOn, toId);
    EXPECT_EQ(seen.readOn, toId);
    EXPECT_EQ(from.connections(), 1);
    EXPECT_EQ(to.connections(), 0);
    ::close(sv[0]);
    ::close(sv[1]);
}

// Even counts: the connection waits where it is.
TEST(IdleWait, StaysWhenTheWorkersAreEven) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    EventLoop loop, other;
    // The lead is 1 against 0, within the margin. Since `other` is never run, a connection moved
    // there would not resume and the test would hang.
    loop.setPeers({&loop, &other});
    std::thread::id readOn;
    std::string got;
    loop.post([&] {
        spawn([](int fd, int peer, EventLoop* l, std::thread::id* on,
                 std::string* out) -> Task<void> {
            Idle c{fd};
            EXPECT_EQ(l->add(fd, &c.waiter), 0);
            l->connectionStarted();
            c.waiter.readable = false;
            EXPECT_EQ(::write(peer, "x", 1), 1);
            co_await c.waitIdle();
            *on = std::this_thread::get_id();
            *out = co_await c.readAll();
            l->stop();
        }(sv[0], sv[1], &loop, &readOn, &got));
        ::shutdown(sv[1], SHUT_WR);
    });
    loop.run();
    EXPECT_EQ(got, "x");
    EXPECT_EQ(readOn, std::this_thread::get_id());
    ::close(sv[0]);
    ::close(sv[1]);
}

}  // namespace
}  // namespace staticd

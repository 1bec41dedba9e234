#include "runtime/event_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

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
    loop.setOnWake([&] {
        spawn(sleeper(&loop, &order, 30, true));
        spawn(sleeper(&loop, &order, 10, false));
        spawn(sleeper(&loop, &order, 20, false));
        spawn(sleeper(&loop, &order, 0, false));
    });
    loop.wake();
    loop.run();
    EXPECT_EQ(order, (std::vector<int>{0, 10, 20, 30}));
}

TEST(EventLoop, ReadSuspendsOnlyUntilDataArrives) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    EventLoop loop;
    IoWaiter waiter;
    std::string got;
    loop.setOnWake([&] {
        ASSERT_EQ(loop.add(sv[0], &waiter), 0);
        spawn([](int fd, IoWaiter* w, std::string* out, EventLoop* l) -> Task<void> {
            char buf[16];
            for (;;) {
                ssize_t n = co_await recvSome(fd, *w, buf, sizeof buf);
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
    loop.wake();
    loop.run();
    EXPECT_EQ(got, "abc");
    ::close(sv[0]);
    ::close(sv[1]);
}

}  // namespace
}  // namespace staticd

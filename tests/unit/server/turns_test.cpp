#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/event_loop.h"
#include "runtime/task.h"
#include "server/connection.h"

namespace staticd {
namespace {

// A connection that has sent 512 KiB since its last turn lets the worker's
// other coroutines run before it sends again, even when the socket would
// take the bytes at once; below that it sends without a pause.
TEST(Turns, ASendAfter512KiBWaitsForTheOthersFirst) {
    struct Case {
        uint32_t sentBefore;
        std::vector<std::string> order;
        uint32_t sentAfter;  // the turn starts the count afresh
    };
    const Case cases[] = {
        {0, {"sent", "other"}, 1},
        {(512 << 10) - 1, {"sent", "other"}, 512 << 10},
        {512 << 10, {"other", "sent"}, 1},
    };
    for (const Case& k : cases) {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
        EventLoop loop;
        std::vector<std::string> order;
        loop.post([&] {
            spawn([](int fd, const Case* k, std::vector<std::string>* out) -> Task<void> {
                Connection c(fd);
                c.turns().countSent(k->sentBefore);
                co_await c.sendAll("x");
                EXPECT_FALSE(c.writeFailed());
                out->push_back("sent");
                EXPECT_EQ(c.turns().sent(), k->sentAfter);
            }(sv[0], &k, &order));
            spawn([](std::vector<std::string>* out) -> Task<void> {
                out->push_back("other");
                co_return;
            }(&order));
            spawn([](EventLoop* l) -> Task<void> {
                co_await DeferAwaitable{};
                co_await DeferAwaitable{};
                l->stop();
            }(&loop));
        });
        loop.run();
        EXPECT_EQ(order, k.order) << k.sentBefore;
        char byte = 0;
        EXPECT_EQ(::read(sv[1], &byte, 1), 1);
        EXPECT_EQ(byte, 'x');
        ::close(sv[0]);
        ::close(sv[1]);
    }
}

}  // namespace
}  // namespace staticd

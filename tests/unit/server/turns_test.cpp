#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <coroutine>
#include <string>
#include <vector>

#include "runtime/event_loop.h"
#include "runtime/task.h"
#include "server/connection.h"

namespace staticd {
namespace {

// A connected pair of non-blocking local sockets for one case, closed with
// it: the connection's end is fd[0], its peer's fd[1].
struct SocketPair {
    int fd[2] = {-1, -1};
    bool made = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd) == 0;
    ~SocketPair() {
        ::close(fd[0]);
        ::close(fd[1]);
    }
};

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
        SocketPair pair;
        ASSERT_TRUE(pair.made);
        const int* sv = pair.fd;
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
    }
}

// An answer whose connection has nothing more buffered leaves at the round's
// end, after the round's other coroutines; one whose next request is already
// buffered leaves at once. A socket too full to take the answer then still
// gets all of it once the peer reads.
TEST(Turns, AnAnswerWithNothingMoreBufferedLeavesAtTheRoundsEnd) {
    struct Case {
        bool nextBuffered;
        bool socketFull;
        std::vector<std::string> order;
    };
    const Case cases[] = {
        {false, false, {"other", "sent"}},
        {true, false, {"sent", "other"}},
        {false, true, {"other", "drained", "sent"}},
    };
    for (const Case& k : cases) {
        SocketPair pair;
        ASSERT_TRUE(pair.made);
        const int* sv = pair.fd;
        std::size_t filled = 0;
        if (k.socketFull) {
            const std::string block(4096, 'f');
            for (ssize_t n; (n = ::write(sv[0], block.data(), block.size())) > 0;)
                filled += static_cast<std::size_t>(n);
        }
        if (k.nextBuffered) {
            ASSERT_EQ(::write(sv[1], "n", 1), 1);
        }
        EventLoop loop;
        std::vector<std::string> order;
        std::string received;
        loop.post([&] {
            spawn([](int fd, const Case* k, std::vector<std::string>* out) -> Task<void> {
                Connection c(fd);
                EXPECT_EQ(c.watch(), 0);
                if (k->nextBuffered) {
                    EXPECT_EQ(co_await c.fill(), 1u);
                }
                co_await c.write("answer");
                co_await c.flush();
                EXPECT_FALSE(c.writeFailed());
                out->push_back("sent");
            }(sv[0], &k, &order));
            spawn([](std::vector<std::string>* out) -> Task<void> {
                out->push_back("other");
                co_return;
            }(&order));
            // Reads what the connection sends, from the round's end on,
            // until the answer is in.
            spawn([](int fd, std::size_t want, std::vector<std::string>* out, std::string* got,
                     EventLoop* l) -> Task<void> {
                while (got->size() < want) {
                    co_await DeferAwaitable{};
                    char buf[65536];
                    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
                        got->append(buf, static_cast<std::size_t>(n));
                    if (got->size() == want - 6) out->push_back("drained");
                }
                l->stop();
            }(sv[1], filled + 6, &order, &received, &loop));
        });
        loop.run();
        EXPECT_EQ(order, k.order) << k.nextBuffered << k.socketFull;
        EXPECT_EQ(received.substr(filled), "answer");
    }
}

// An answer after which its connection can only wait for input leaves at the
// round's end, after the round's timers, even when nothing else seems to be
// in the round: answered at once inside the accept loop, churning clients
// came back before the worker polled again, and connections that waited for
// their requests starved for seconds.
TEST(Turns, AnAnswerWaitsForTheRoundsEndEvenAlone) {
    // Due at once: resumed with the timers of the round it is set in.
    struct DueNow {
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) const {
            EventLoop::current()->addTimer(0, h);
        }
        void await_resume() const noexcept {}
    };
    struct Case {
        bool otherDeferred;
        bool inputMayFollow;
        std::vector<std::string> order;
    };
    const Case cases[] = {
        {false, false, {"timer", "sent"}},
        {true, false, {"timer", "other", "sent"}},
        {false, true, {"timer", "sent"}},
    };
    for (const Case& k : cases) {
        SocketPair pair;
        ASSERT_TRUE(pair.made);
        const int* sv = pair.fd;
        EventLoop loop;
        std::vector<std::string> order;
        loop.post([&] {
            spawn([](int fd, const Case* k, std::vector<std::string>* out,
                     EventLoop* l) -> Task<void> {
                Connection c(fd);
                EXPECT_EQ(c.watch(), 0);
                if (k->inputMayFollow) c.allowInput(1);
                // Resumed by the readiness event of the peer's request, which
                // this read drains.
                EXPECT_EQ(co_await c.fill(), 1u);
                c.consume(1);
                spawn([](std::vector<std::string>* out) -> Task<void> {
                    co_await DueNow{};
                    out->push_back("timer");
                }(out));
                if (k->otherDeferred)
                    l->defer(
                        [](void* o) {
                            static_cast<std::vector<std::string>*>(o)->push_back("other");
                        },
                        out);
                co_await c.write("answer");
                co_await c.flush();
                EXPECT_FALSE(c.writeFailed());
                out->push_back("sent");
                co_await DeferAwaitable{};
                l->stop();
            }(sv[0], &k, &order, &loop));
            // Written once the connection waits, so that its request comes
            // as an event of the next round.
            EXPECT_EQ(::write(sv[1], "n", 1), 1);
        });
        loop.run();
        EXPECT_EQ(order, k.order) << k.otherDeferred << k.inputMayFollow;
        char answer[7] = {};
        EXPECT_EQ(::read(sv[1], answer, 6), 6);
        EXPECT_STREQ(answer, "answer");
    }
}

// A piece of a body ends with the turn while others wait in the round, so a
// worker's bodies go out side by side; resumed by the round's only event, with
// nothing deferred, a connection offers all of the rest.
TEST(Turns, ABodyPieceEndsWithTheTurnWhileOthersWait) {
    constexpr std::size_t rest = std::size_t{1} << 30;
    constexpr uint32_t sent = 1000;
    struct Case {
        bool otherDeferred;
        std::size_t piece;
    };
    const Case cases[] = {
        {false, rest},
        {true, Turns::bytesPerTurn - sent},
    };
    for (const Case& k : cases) {
        SocketPair pair;
        ASSERT_TRUE(pair.made);
        const int* sv = pair.fd;
        EventLoop loop;
        loop.post([&] {
            spawn([](int fd, const Case* k, EventLoop* l) -> Task<void> {
                Connection c(fd);
                EXPECT_EQ(c.watch(), 0);
                EXPECT_EQ(co_await c.fill(), 1u);
                if (k->otherDeferred) l->defer([](void*) {}, nullptr);
                c.turns().countSent(sent);
                EXPECT_EQ(c.turns().piece(rest), k->piece);
                EXPECT_EQ(c.turns().piece(10), 10u);
                l->stop();
            }(sv[0], &k, &loop));
            EXPECT_EQ(::write(sv[1], "n", 1), 1);
        });
        loop.run();
    }
    // Outside a worker there is no round: all of the rest.
    EXPECT_EQ(Turns().piece(rest), rest);
}

}  // namespace
}  // namespace staticd

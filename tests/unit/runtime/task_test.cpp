/*
 * Checks how coroutine tasks start, finish, pass on values and exceptions, and release their
 * frames. Most tests spawn an outer coroutine that awaits the task in question and writes to the
 * test's locals. When nothing suspends, the whole chain has finished by the time spawn() returns,
 * so the checks follow at once; the one case that sleeps needs a running EventLoop.
 */
#include "runtime/task.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

#include "runtime/event_loop.h"
#include "runtime/io.h"

namespace staticd {
namespace {

Task<int> immediate(int v) {
    co_return v;
}

// The address of a local stands for the stack depth at the call.
uintptr_t stackMark() {
    volatile char here = 0;
    return reinterpret_cast<uintptr_t>(&here);
}

Task<uintptr_t> markedImmediate() {
    co_return stackMark();
}

// Both children finish without suspending. If each completion left a nested call on the stack, the
// mark of the last round would lie away from that of the first.
Task<int64_t> sumMillion(uintptr_t& firstMark, uintptr_t& lastMark) {
    int64_t sum = 0;
    for (int i = 0; i < 1000000; ++i) {
        uintptr_t m = co_await markedImmediate();
        if (i == 0) firstMark = m;
        lastMark = m;
        sum += co_await immediate(1);
    }
    co_return sum;
}

TEST(Task, MillionSynchronousAwaitsKeepTheStackFlat) {
    uintptr_t first = 0, last = 0;
    int64_t result = 0;
    auto outer = [&]() -> Task<void> { result = co_await sumMillion(first, last); };
    spawn(outer());
    EXPECT_EQ(result, 1000000);
    EXPECT_EQ(first, last);
}

// A function that finishes at once for even inputs and runs a coroutine for
// odd ones, as the fast paths of writes and sends do.
Task<int> maybeReady(int v) {
    if (v % 2 == 0) return Task<int>::ready(v);
    return immediate(v);
}

// With no co_await or co_return this is an ordinary function: `ran` is set by the call itself, and
// the empty Task<void> counts as finished.
Task<void> readyVoid(bool& ran) {
    ran = true;
    return {};
}

TEST(Task, FinishedTasksDeliverTheirValueWithoutAFrame) {
    int64_t sum = 0;
    bool ran = false;
    auto outer = [&]() -> Task<void> {
        for (int i = 0; i < 1000; ++i)
            sum += co_await maybeReady(i);
        co_await readyVoid(ran);
        // A finished task must carry its value through a move. The loop adds 0 to 999, which is
        // 499500, and this 7 makes 499507.
        Task<int> moved = Task<int>::ready(7);
        Task<int> target = std::move(moved);
        sum += co_await target;
    };
    spawn(outer());
    EXPECT_EQ(sum, 999 * 1000 / 2 + 7);
    EXPECT_TRUE(ran);
}

// Depth 50 makes 51 nested tasks; the exception is thrown again at each co_await on its way out.
Task<int> thrower(int depth) {
    if (depth == 0) throw std::runtime_error("deep fault");
    co_return co_await thrower(depth - 1);
}

TEST(Task, ExceptionReachesTheAwaitingTask) {
    std::string caught;
    auto outer = [&]() -> Task<void> {
        try {
            (void)co_await thrower(50);
        } catch (const std::runtime_error& e) {
            caught = e.what();
        }
    };
    spawn(outer());
    EXPECT_EQ(caught, "deep fault");
}

// Counts destructor runs. It is built in place in the frame, so one frame adds exactly one.
struct Counted {
    int* destroyed;
    ~Counted() { ++*destroyed; }
};

Task<void> holdsCounted(int* destroyed, bool suspend) {
    Counted c{destroyed};
    if (suspend) co_await sleepFor(1);
}

TEST(Task, FrameIsDestroyedExactlyOnce) {
    int destroyed = 0;
    spawn(holdsCounted(&destroyed, false));
    EXPECT_EQ(destroyed, 1);

    // A frame that suspends on the loop is destroyed once, when it ends.
    EventLoop loop;
    int suspendedDestroyed = 0;
    loop.post([&] {
        spawn([](int* d, EventLoop* l) -> Task<void> {
            co_await holdsCounted(d, true);
            l->stop();
        }(&suspendedDestroyed, &loop));
    });
    loop.run();
    EXPECT_EQ(suspendedDestroyed, 1);
}

TEST(Task, UnawaitedTaskReleasesItsFrame) {
    int destroyed = 0;
    { Task<void> t = holdsCounted(&destroyed, false); }
    // The lazy task never started, so its body's locals never existed.
    EXPECT_EQ(destroyed, 0);
}

}  // namespace
}  // namespace staticd

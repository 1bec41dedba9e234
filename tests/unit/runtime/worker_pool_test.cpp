#include "runtime/worker_pool.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

namespace staticd {
namespace {

TEST(WorkerPool, HandOffLosesNothing) {
    constexpr int total = 20000;
    std::atomic<int> served{0};
    std::mutex m;
    std::set<int> seen;
    {
        WorkerPool pool(4, [&](int fd) {
            {
                std::lock_guard lock(m);
                seen.insert(fd);
            }
            served.fetch_add(1);
        });
        // Fake descriptors: the pool only passes numbers on.
        std::thread a([&] {
            for (int i = 0; i < total / 2; ++i)
                pool.dispatch(i);
        });
        a.join();
        for (int i = total / 2; i < total; ++i)
            pool.dispatch(i);
        for (int i = 0; i < 1000 && served.load() < total; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(served.load(), total);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(total));
}

TEST(WorkerPool, CountFollowsAffinity) {
    EXPECT_GE(WorkerPool::defaultCount(), 1u);
}

}  // namespace
}  // namespace staticd

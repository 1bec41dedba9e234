/*
 * Checks that a pool of four runs a function once per worker, each on a thread of its own, and
 * that the default worker count is at least one.
 */
#include "runtime/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace staticd {
namespace {

TEST(WorkerPool, RunOnEachReachesEveryWorkerOnItsOwnThread) {
    std::mutex m;
    std::vector<std::size_t> indexes;
    std::set<std::thread::id> threads;
    {
        WorkerPool pool(4);
        pool.runOnEach([&](std::size_t i) {
            std::lock_guard lock(m);
            indexes.push_back(i);
            threads.insert(std::this_thread::get_id());
        });
        // The calls may still be under way here, so this polls for about five seconds at most; a
        // missing call then fails the comparison below instead of hanging.
        for (int i = 0; i < 1000; ++i) {
            {
                std::lock_guard lock(m);
                if (indexes.size() == 4) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::sort(indexes.begin(), indexes.end());
    EXPECT_EQ(indexes, (std::vector<std::size_t>{0, 1, 2, 3}));
    EXPECT_EQ(threads.size(), 4u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(WorkerPool, CountFollowsAffinity) {
    EXPECT_GE(WorkerPool::defaultCount(), 1u);
}

}  // namespace
}  // namespace staticd

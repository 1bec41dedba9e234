#include "runtime/head_memory.h"

#include <gtest/gtest.h>

namespace staticd {
namespace {

TEST(HeadBudgetTest, IsAQuarterOfTheSmallestLimit) {
    struct Case {
        std::size_t cgroup, data, physical, budget;
    };
    const Case cases[] = {
        {0, 0, 16ULL << 30, 4ULL << 30},                        // physical memory only
        {0, 1ULL << 30, 16ULL << 30, 256ULL << 20},             // RLIMIT_DATA below it
        {512ULL << 20, 1ULL << 30, 16ULL << 30, 128ULL << 20},  // the cgroup's limit lower still
        {8ULL << 30, 0, 4ULL << 30, 1ULL << 30},  // a cgroup limit above physical memory
    };
    for (const Case& c : cases)
        EXPECT_EQ(headBudget::quarterOfSmallest(c.cgroup, c.data, c.physical), c.budget)
            << c.cgroup << " " << c.data << " " << c.physical;
    EXPECT_GT(headBudget::limit(), 0U);
}

}  // namespace
}  // namespace staticd

// A header map that runs out of memory while merging names that came out of
// order must stay whole: every field held once, and the next lookup finishes
// the merge with nothing lost. Each allocation of the merge is failed in turn.

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "base/header_map.h"
#include "unit/allocation_hooks.h"

namespace staticd {
namespace {

TEST(HeaderMapOutOfMemory, AFailedMergeLosesNothingAndTheNextLookupFinishesIt) {
    bool failedSomewhere = false;
    for (long failAt = 0; failAt < 64; ++failAt) {
        HeaderMap h;
        // Two runs of equal names behind a sorted field, values spread over
        // them: the merge has to move values twice.
        h.add("B", "1");
        for (int i = 0; i < 9; ++i)
            h.add("A", std::string(40, static_cast<char>('a' + i)));
        h.add("B", "2");
        h.add("B", "3");

        test::failAllocationAfter(failAt);
        bool threw = false;
        try {
            (void)h.get("A");
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        test::failAllocationAfter(-1);
        failedSomewhere |= threw;

        ASSERT_EQ(h.size(), 2u) << failAt;
        ASSERT_NE(h.values("A"), nullptr);
        std::vector<std::string> wantA;
        for (int i = 0; i < 9; ++i)
            wantA.push_back(std::string(40, static_cast<char>('a' + i)));
        EXPECT_EQ(*h.values("A"), wantA) << failAt;
        EXPECT_EQ(*h.values("B"), (HeaderMap::Values{"1", "2", "3"})) << failAt;
        if (!threw) break;  // the merge needed fewer allocations than failAt
    }
    EXPECT_TRUE(failedSomewhere);
}

}  // namespace
}  // namespace staticd

// A header map that runs out of memory while it grows must stay whole: the
// add that failed is not there, every earlier field is, and the map goes on
// working. Each allocation is failed in turn.

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "base/header_map.h"
#include "support/header_fields.h"
#include "unit/allocation_hooks.h"

namespace staticd {
namespace {

TEST(HeaderMapOutOfMemory, AFailedAddLosesNothingElse) {
    bool failedSomewhere = false;
    std::vector<std::string> values;
    for (int i = 0; i < 300; ++i)
        values.emplace_back(40, static_cast<char>('a' + i % 26));
    for (long failAt = 0; failAt < 64; ++failAt) {
        HeaderMap h;
        h.add("B", "1");
        std::size_t added = 0;
        bool threw = false;
        test::failAllocationAfter(failAt);
        try {
            // Far past the first block, and iterated, which needs room too.
            for (; added < values.size(); ++added)
                h.add("a", values[added]);
            h.add("b", "2");
            h.forEachInOrder([](std::string_view, std::string_view) {});
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        test::failAllocationAfter(-1);
        failedSomewhere |= threw;

        const std::vector<std::string> want(values.begin(),
                                            values.begin() + static_cast<std::ptrdiff_t>(added));
        EXPECT_EQ(std::vector<std::string>(h.values("A").begin(), h.values("A").end()), want)
            << failAt;
        h.add("B", "3");
        EXPECT_EQ(h.get("B"), "1") << failAt;
        EXPECT_EQ(test::fieldsOf(h).size(), 2u) << failAt;
        if (!threw) break;  // growing needed fewer allocations than failAt
    }
    EXPECT_TRUE(failedSomewhere);
}

}  // namespace
}  // namespace staticd

#include <gtest/gtest.h>

#include <cstddef>

#include "server/connection.h"

namespace staticd {
namespace {

// A response head is laid out in a buffer that goes back to the worker's
// pool when its connection ends, for the next connection's head. One that a
// huge head made grow is freed instead: every worker pools hundreds.
TEST(HeadBuffer, AGrownBufferIsNotHandedToTheNextConnection) {
    struct Case {
        std::size_t grownTo;
        bool reused;
    };
    const Case cases[] = {{1000, true}, {4096, true}, {4097, false}, {3 << 20, false}};
    // No socket: the buffer's way from one connection to the next touches none.
    for (const Case& k : cases) {
        std::size_t grown = 0;
        {
            Connection first(-1);
            first.headScratch().reserve(k.grownTo);
            grown = first.headScratch().capacity();
        }
        Connection next(-1);
        const std::size_t handed = next.headScratch().capacity();
        if (k.reused)
            EXPECT_EQ(handed, grown) << k.grownTo;
        else
            EXPECT_LT(handed, k.grownTo) << k.grownTo;
    }
}

}  // namespace
}  // namespace staticd

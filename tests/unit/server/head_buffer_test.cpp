#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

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
    for (const Case& k : cases) {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        std::size_t grown = 0;
        {
            Connection first(sv[0]);
            first.headScratch().reserve(k.grownTo);
            grown = first.headScratch().capacity();
        }
        Connection next(sv[1]);
        const std::size_t handed = next.headScratch().capacity();
        if (k.reused)
            EXPECT_EQ(handed, grown) << k.grownTo;
        else
            EXPECT_LT(handed, k.grownTo) << k.grownTo;
        ::close(sv[0]);
        ::close(sv[1]);
    }
}

}  // namespace
}  // namespace staticd

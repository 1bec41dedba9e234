#include "base/byte_set.h"

#include <gtest/gtest.h>

#include <string>

namespace staticd {
namespace {

// The run is read four bytes at a time and then one at a time: a byte out of
// the set is found at every place of either part, for texts of every length
// around the step.
TEST(SpanOf, StopsAtTheFirstByteOutOfTheSet) {
    for (std::size_t size = 0; size <= 13; ++size) {
        for (std::size_t stop = 0; stop <= size; ++stop) {
            std::string text(size, 'a');
            if (stop < size) text[stop] = stop % 2 == 0 ? ' ' : '\xe9';
            EXPECT_EQ(spanOf(text, urlPathSafe), stop) << size << " " << stop;
        }
    }
    EXPECT_EQ(spanOf("/a%2f", urlPathSafe), 2u);
    EXPECT_EQ(spanOf("Host:", tokenChars), 4u);
}

// Words of eight bytes, the last one overlapping the one before: a flagged
// byte is seen at every place, for texts of every length around the words.
TEST(AnyByteFlagged, SeesAFlaggedByteAtEveryPlace) {
    auto belowSpace = [](std::uint64_t w) { return (w - 0x20 * byteOnes) & ~w; };
    for (std::size_t size = 0; size <= 25; ++size) {
        EXPECT_FALSE(anyByteFlagged(std::string(size, 'a'), belowSpace)) << size;
        for (std::size_t at = 0; at < size; ++at) {
            std::string text(size, 'a');
            text[at] = '\x01';
            EXPECT_TRUE(anyByteFlagged(text, belowSpace)) << size << " " << at;
        }
    }
}

}  // namespace
}  // namespace staticd

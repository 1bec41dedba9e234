/*
 * Checks the reading of a Range value against a file size, and the writing of a Content-Range
 * value from one range. Parsing yields either a list of ranges, possibly empty, or an error whose
 * message tells bad syntax from ranges that all miss the file. Accepted and refused inputs have a
 * table each, and formatting is tested on its own with ranges of the same start and length form.
 */
#include "handlers/byte_ranges.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace staticd {
namespace {

// The wanted ranges are start and length, not first and last byte: "bytes=990-" of 1000 bytes
// gives {990, 10}.
struct ParseCase {
    std::string_view text;
    int64_t size;
    std::vector<ByteRange> want;
};

TEST(ParseByteRanges, AcceptedValues) {
    const int64_t big = std::numeric_limits<int64_t>::max();
    // An empty list is a success too, as for "" or "bytes=". Ends are clamped to the file, so
    // 50-5000 of 100 bytes becomes {50, 50}, and a suffix longer than the file selects all of it.
    // Order and duplicates are kept, with no merging of neighbours.
    const ParseCase cases[] = {
        {"", 100, {}},
        {"bytes=", 100, {}},
        {"bytes= , ,", 100, {}},
        {"bytes=0-0", 1000, {{0, 1}}},
        {"bytes=0-9", 1000, {{0, 10}}},
        {"bytes=990-", 1000, {{990, 10}}},
        {"bytes=-500", 100, {{0, 100}}},
        {"bytes=-10", 100, {{90, 10}}},
        {"bytes=-+10", 100, {{90, 10}}},
        {"bytes=+5-6", 100, {{5, 2}}},
        {"bytes=50-5000", 100, {{50, 50}}},
        {"bytes=0-1,500-600", 100, {{0, 2}}},
        {"bytes=500-600,0-1", 100, {{0, 2}}},
        {"bytes=0-1,2-3", 100, {{0, 2}, {2, 2}}},
        {"bytes=2-3,0-1,2-3", 100, {{2, 2}, {0, 2}, {2, 2}}},
        {"bytes=0-,0-", 10, {{0, 10}, {0, 10}}},
        {"bytes= 1 - 2 ,\t3-4\t,", 100, {{1, 2}, {3, 2}}},
        {"bytes=,,0-0,,", 100, {{0, 1}}},
        {"bytes=0-9223372036854775807", 10, {{0, 10}}},
        {"bytes=-9223372036854775807", big, {{0, big}}},
        {"bytes=9223372036854775806-", big, {{big - 1, 1}}},
        // A zero-length suffix selects nothing, yet a real range beside it stands.
        {"bytes=-0,3-4", 100, {{3, 2}}},
        // A non-zero suffix of an empty file is satisfiable but empty.
        {"bytes=-5", 0, {}},
    };
    for (const auto& c : cases) {
        auto got = parseByteRanges(c.text, c.size);
        // Must be an ASSERT, because the next line dereferences the result, which is not allowed
        // when it holds an error.
        ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message;
        EXPECT_EQ(*got, c.want) << c.text;
    }
}

struct FailCase {
    std::string_view text;
    int64_t size;
    std::string_view want;
};

TEST(ParseByteRanges, Failures) {
    // One range that overlaps is enough for success, so the no-overlap rows contain none. The
    // start is checked against the size before the end is looked at: 5-2 of 100 bytes is bad
    // syntax, but 500-400 is no overlap.
    const FailCase cases[] = {
        {"bytes=5-2", 100, invalidRangeText},
        {"bytes=abc", 100, invalidRangeText},
        {"Bytes=0-1", 100, invalidRangeText},
        {"bytes 0-1", 100, invalidRangeText},
        {"items=0-1", 100, invalidRangeText},
        {"bytes=--5", 100, invalidRangeText},
        {"bytes=-", 100, invalidRangeText},
        {"bytes=-x", 100, invalidRangeText},
        {"bytes=x-5", 100, invalidRangeText},
        {"bytes=5-x", 100, invalidRangeText},
        {"bytes=-5-", 100, invalidRangeText},
        {"bytes=0x1-2", 100, invalidRangeText},
        {"bytes=0-1,5", 100, invalidRangeText},
        {"bytes=9223372036854775808-", 100, invalidRangeText},
        // A syntax error after a non-overlapping element still wins.
        {"bytes=500-,abc", 100, invalidRangeText},
        {"bytes=500-", 100, noOverlapText},
        {"bytes=100-100", 100, noOverlapText},
        {"bytes=500-,600-700", 100, noOverlapText},
        // The end is not read once the start lies past the file.
        {"bytes=500-400", 100, noOverlapText},
        {"bytes=500-x", 100, noOverlapText},
        {"bytes=0-", 0, noOverlapText},
        {"bytes=-0", 100, noOverlapText},
        {"bytes=-0", 0, noOverlapText},
    };
    for (const auto& c : cases) {
        auto got = parseByteRanges(c.text, c.size);
        ASSERT_FALSE(got.has_value()) << c.text;
        EXPECT_EQ(got.error().message, c.want) << c.text;
    }
}

TEST(FormatContentRange, FirstLastAndSize) {
    char out[contentRangeRoom];
    EXPECT_EQ(formatContentRange({0, 1}, 1000, out), "bytes 0-0/1000");
    // The last byte is start + length - 1, here 20 + 10 - 1 = 29.
    EXPECT_EQ(formatContentRange({20, 10}, 1000, out), "bytes 20-29/1000");
    EXPECT_EQ(formatContentRange({0, 100}, 100, out), "bytes 0-99/100");
    // The widest: three numbers of 19 digits.
    constexpr int64_t most = INT64_MAX;
    // Start plus length equals the int64_t maximum here, so the sum still fits and the last byte
    // is one below it.
    EXPECT_EQ(formatContentRange({most - 10, 10}, most, out),
              "bytes 9223372036854775797-9223372036854775806/9223372036854775807");
}

}  // namespace
}  // namespace staticd

/*
 * Checks the random boundary and the computed length of a multipart body, which must equal the
 * bytes of framing and data together.
 */
#include "handlers/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace staticd {
namespace {

TEST(MakeBoundary, SixtyLowerHexDigitsAndFresh) {
    auto a = makeBoundary();
    auto b = makeBoundary();
    ASSERT_TRUE(a.has_value()) << a.error().message;
    ASSERT_TRUE(b.has_value()) << b.error().message;
    EXPECT_EQ(a->size(), 60u);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
    EXPECT_NE(*a, *b);
}

TEST(MultipartBodySize, LaysOutTheFraming) {
    const std::string boundary(60, 'b');
    const std::vector<ByteRange> ranges = {{0, 10}, {20, 10}};
    // The first part takes 138 bytes of head and 10 of data. The second takes 142 and 10, with a
    // leading line break and two more digits in its range. The closing delimiter takes 68, which
    // makes 368.
    EXPECT_EQ(multipartBodySize(ranges, "text/plain; charset=utf-8", 1000, boundary), 368);

    // Laid out by hand: each part's head and data, then the closing delimiter.
    const std::string expected =
        "--" + boundary + "\r\nContent-Range: bytes 5-5/7\r\nContent-Type: a/b\r\n\r\n" + "X" +
        "\r\n--" + boundary + "\r\nContent-Range: bytes 0-6/7\r\nContent-Type: a/b\r\n\r\n" +
        "XXXXXXX" + "\r\n--" + boundary + "--\r\n";
    const std::vector<ByteRange> two = {{5, 1}, {0, 7}};
    EXPECT_EQ(multipartBodySize(two, "a/b", 7, boundary), static_cast<int64_t>(expected.size()));
}

}  // namespace
}  // namespace staticd

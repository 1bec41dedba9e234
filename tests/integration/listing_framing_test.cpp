// A listing is written by the handler without a declared length, so the
// response writer decides its framing: up to 2048 body bytes get a computed
// Content-Length, one byte more is chunked on HTTP/1.1 and ended by the close
// on HTTP/1.0.

#include <gtest/gtest.h>

#include <string>

#include "support.h"

namespace staticd::test {
namespace {

// A plain name of length n gives the line <a href="NAME">NAME</a>\n, 16 + 2n
// bytes; a name holding one "<" gives 21 + 2n, since the link escapes it to
// %3C and the shown text to &lt;. Around the lines stand "<pre>\n" and
// "</pre>\n", 13 bytes.
void fillListing(const TempDir& dir, const std::string& sub, bool withAngle) {
    dir.mkdir(sub);
    for (int i = 0; i < 9; ++i)
        dir.write(sub + "/" + std::to_string(i) + std::string(99, 'n'), "");
    if (withAngle)
        dir.write(sub + "/<" + std::string(34, 'a'), "");  // 21 + 70 = 91
    else
        dir.write(sub + "/z" + std::string(37, 'a'), "");  // 16 + 76 = 92
}

TEST(ListingFraming, LengthIsComputedUpTo2048BytesAndChunkedBeyond) {
    TempDir root;
    fillListing(root, "exact", true);  // 13 + 9 * 216 + 91 = 2048
    fillListing(root, "over", false);  // 13 + 9 * 216 + 92 = 2049
    RunningServer server(root.path());

    Response exact = fetch(server.port, get("/exact/"));
    EXPECT_EQ(exact.status(), 200);
    EXPECT_EQ(exact.header("Content-Length"), "2048");
    EXPECT_FALSE(exact.header("Transfer-Encoding").has_value());
    EXPECT_EQ(exact.body.size(), 2048u);

    Response over = fetch(server.port, get("/over/"));
    EXPECT_EQ(over.status(), 200);
    EXPECT_FALSE(over.header("Content-Length").has_value());
    EXPECT_EQ(over.header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(over.body.size(), 2049u);
    // Lines enter the 2048-byte body buffer one by one, so the full buffer
    // leaves as the first chunk and the rest at the end.
    std::string chunked = test::exchange(server.port, get("/over/", "Connection: close\r\n"));
    EXPECT_EQ(chunked.substr(chunked.find("\r\n\r\n") + 4),
              "800\r\n" + over.body.substr(0, 2048) + "\r\n1\r\n" + over.body.substr(2048) +
                  "\r\n0\r\n\r\n");

    // HTTP/1.0 cannot chunk: no length, and the end of the body is the close.
    std::string raw = exchange(server.port, "GET /over/ HTTP/1.0\r\n\r\n");
    auto split = raw.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    std::string head = raw.substr(0, split + 4);
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
    EXPECT_EQ(head.find("Connection"), std::string::npos) << head;
    EXPECT_EQ(raw.size() - head.size(), 2049u);
    EXPECT_EQ(raw.substr(raw.size() - 7), "</pre>\n");
}

}  // namespace
}  // namespace staticd::test

#include "base/kept_pieces.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace staticd {
namespace {

TEST(KeptPieces, SmallPiecesAreKeptUpToTheCountAndLargeOnesNever) {
    struct Case {
        std::size_t bytes;
        bool kept;
    };
    const Case cases[] = {{1, true}, {smallPieceBytes, true}, {smallPieceBytes + 1, false}};
    for (const Case& c : cases) {
        KeptPieces<std::string> list;
        std::string piece(c.bytes, 'x');
        EXPECT_EQ(list.keep(piece, c.bytes), c.kept) << c.bytes;
        // A piece not kept stays with its owner; a kept one comes back whole.
        if (!c.kept) {
            EXPECT_EQ(piece.size(), c.bytes);
        }
        EXPECT_EQ(list.take().size(), c.kept ? c.bytes : 0) << c.bytes;
    }

    // A piece that holds three counts as three.
    for (std::size_t each : {1, 3}) {
        KeptPieces<std::unique_ptr<int>> list(each);
        const std::size_t most = keptPieces / each;
        for (std::size_t i = 0; i < most; ++i) {
            auto p = std::make_unique<int>(static_cast<int>(i));
            ASSERT_TRUE(list.keep(p, sizeof(int))) << each;
        }
        auto extra = std::make_unique<int>(-1);
        EXPECT_FALSE(list.keep(extra, sizeof(int))) << each;
        EXPECT_NE(extra, nullptr);
        // The last kept is handed out first: its memory is the likeliest cached.
        EXPECT_EQ(*list.take(), static_cast<int>(most - 1));
    }
}

}  // namespace
}  // namespace staticd

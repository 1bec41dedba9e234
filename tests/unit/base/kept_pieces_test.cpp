#include "base/kept_pieces.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "unit/allocation_hooks.h"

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

// Raw pieces are kept by size in 64-byte steps, the last given first, up to
// the count of each size; a larger piece is never kept.
TEST(RawPieces, AreKeptBySizeUpToTheCount) {
    char* piece = takeBuffer(100);
    giveBuffer(piece, 100);
    // Made at the full size of its step, for any size of the step to reuse.
    char* again = takeBuffer(128);
    EXPECT_EQ(again, piece);
    std::memset(again, 0, 128);
    char* next = takeBuffer(129);
    EXPECT_NE(next, piece);
    giveBuffer(next, 129);
    giveBuffer(piece, 65);
    giveBuffer(nullptr, 65);
    EXPECT_EQ(takeBuffer(65), piece);
    giveBuffer(piece, 65);

    for (std::size_t bytes : {std::size_t{1000}, smallPieceBytes + 1}) {
        std::vector<char*> pieces(keptPieces + 1);
        for (char*& p : pieces)
            p = takeBuffer(bytes);
        for (char* p : pieces)
            giveBuffer(p, bytes);
        const std::size_t start = test::allocationCount();
        for (char*& p : pieces)
            p = takeBuffer(bytes);
        const std::size_t kept = bytes <= smallPieceBytes ? keptPieces : 0;
        EXPECT_EQ(test::allocationCount() - start, pieces.size() - kept) << bytes;
        for (char* p : pieces)
            giveBuffer(p, bytes);
    }
}

// A thread's kept pieces are freed when it ends, and one given back after
// that is freed at once: the leak check of the sanitizer build sees either.
TEST(RawPieces, GoWithTheirThread) {
    char* madeHere = takeBuffer(300);
    std::thread([madeHere] {
        struct GivenLast {
            char* piece = nullptr;
            ~GivenLast() { giveBuffer(piece, 300); }
        };
        // Made before this thread's lists, so destroyed after them.
        thread_local GivenLast last;
        last.piece = takeBuffer(300);
        giveBuffer(madeHere, 300);
    }).join();
}

}  // namespace
}  // namespace staticd

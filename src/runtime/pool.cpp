/*
 * Hands out malloc'd memory and keeps returned pieces in per-thread lists by rounded size, so
 * reuse needs no lock; larger sizes go straight to malloc and free.
 */
#include "runtime/pool.h"

#include <cstdlib>
#include <memory>

namespace staticd {

namespace {

struct FreeBytes {
    void operator()(void* p) const noexcept { std::free(p); }
};
using Piece = std::unique_ptr<void, FreeBytes>;

// Frames and buffers alike are kept by their size rounded up to 64 bytes.
constexpr std::size_t granule = 64;
constexpr std::size_t sizes = smallPieceBytes / granule;

thread_local KeptPieces<Piece> kept[sizes + 1];

KeptPieces<Piece>* listFor(std::size_t size, std::size_t& rounded) {
    // 100 bytes give step 2 and 128 rounded; the step is itself the index into kept.
    const std::size_t step = (size + granule - 1) / granule;
    rounded = step * granule;
    return step <= sizes ? &kept[step] : nullptr;
}

}  // namespace

char* takeBuffer(std::size_t size) {
    std::size_t rounded;
    if (KeptPieces<Piece>* list = listFor(size, rounded)) {
        if (Piece p = list->take()) return static_cast<char*>(p.release());
    }
    void* p = std::malloc(rounded);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<char*>(p);
}

// size must round to the same step as when taken, or a later taker could get too short a piece.
void giveBuffer(void* buffer, std::size_t size) noexcept {
    if (buffer == nullptr) return;
    // Owns the buffer from here, so one that no list takes over is freed on return.
    Piece piece(buffer);
    std::size_t rounded;
    if (KeptPieces<Piece>* list = listFor(size, rounded)) list->keep(piece, rounded);
}

}  // namespace staticd

#pragma once

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

namespace staticd {

// The one rule for the memory a worker reuses (I/O buffers, coroutine
// frames, the first blocks of header maps, response head buffers, request
// records): a piece of at most smallPieceBytes is kept for the next request
// on the same thread, up to keptPieces of each kind or size; any larger
// piece, or one beyond the count, is given back at once. So a steady request
// allocates nothing, and a burst of large or many requests leaves behind no
// more than that per worker. A piece kept on one thread may have been made
// on another (a connection that moved to another worker).
inline constexpr std::size_t smallPieceBytes = 4096;
inline constexpr std::size_t keptPieces = 1024;

// The kept pieces of one kind and size. T owns its piece (a unique_ptr, a
// string, a vector), so a piece not kept is freed by its own destructor.
// Meant to be thread_local; a piece given back after the thread's lists are
// gone (a static object destroyed at exit) is simply not kept.
template <class T>
class KeptPieces {
  public:
    // A piece that holds piecesEach small pieces in all (a record with the
    // blocks of its maps) counts each of them against the count.
    constexpr explicit KeptPieces(std::size_t piecesEach = 1) : most_(keptPieces / piecesEach) {}
    KeptPieces(const KeptPieces&) = delete;
    KeptPieces& operator=(const KeptPieces&) = delete;
    ~KeptPieces() { gone_ = true; }

    // A kept piece, or an empty T when none is kept.
    T take() {
        if (gone_ || pieces_.empty()) return T();
        T piece = std::move(pieces_.back());
        pieces_.pop_back();
        return piece;
    }

    // Keeps piece (moving from it) when it is small and the count allows.
    bool keep(T& piece, std::size_t bytes) noexcept {
        if (gone_ || bytes > smallPieceBytes || pieces_.size() >= most_) return false;
        try {
            if (pieces_.capacity() == 0) pieces_.reserve(most_);
        } catch (const std::bad_alloc&) {
            return false;
        }
        pieces_.push_back(std::move(piece));
        return true;
    }

  private:
    std::vector<T> pieces_;
    std::size_t most_;
    bool gone_ = false;
};

}  // namespace staticd

#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <new>
#include <utility>

namespace staticd {

// The one rule for the memory a worker reuses (I/O buffers, coroutine
// frames, the first blocks of header maps, response head buffers, request
// records): a piece of at most smallPieceBytes is kept for the next request
// on the same thread, up to keptPieces of each kind or size; any larger
// piece, or one beyond the count, is given back at once. So a steady request
// allocates nothing, and a burst of large or many requests leaves behind no
// more than that per worker. A piece kept on one thread may have been made
// on another (a connection that moved to another worker). Raw memory waits on
// intrusive lists by size (takeBuffer, giveBuffer); an owning object, such as
// a string or a request record, in a KeptPieces of its kind.
inline constexpr std::size_t smallPieceBytes = 4096;
inline constexpr std::size_t keptPieces = 1024;

// A kept raw piece holds the link to the next one of its size.
struct FreePiece {
    FreePiece* next;
};

struct RawList {
    FreePiece* top = nullptr;
    std::size_t room = 0;
};

// A thread's raw pieces, kept by size in 64-byte steps. Trivial to destroy,
// they cost no check at each use; their lists have no room until the thread
// first gives a piece back, which arms their release at its end.
struct RawPieces {
    static constexpr std::size_t granule = 64;
    RawList bySize[smallPieceBytes / granule];

    // The first list holds pieces of 1 to 64 bytes, and so on; a piece of
    // no bytes, which could not hold the link, belongs to none.
    RawList* listFor(std::size_t bytes) {
        const std::size_t i = (bytes - 1) / granule;
        return i < std::size(bySize) ? &bySize[i] : nullptr;
    }
};
inline constinit thread_local RawPieces rawPieces;

// Opens the lists once; at the thread's end frees their pieces and leaves
// them without room, so a piece given back after that is freed at once.
struct RawRelease {
    bool opened = false;
    bool open() {
        if (opened) return false;
        for (RawList& list : rawPieces.bySize)
            list.room = keptPieces;
        return opened = true;
    }
    ~RawRelease() {
        for (RawList& list : rawPieces.bySize) {
            while (FreePiece* p = list.top) {
                list.top = p->next;
                ::operator delete(p);
            }
            list.room = 0;
        }
    }
};
inline thread_local RawRelease rawRelease;

// Raw pieces: I/O buffers, coroutine frames, header map blocks. A piece is
// made at the full size of its list, so any piece of the list will do.
inline char* takeBuffer(std::size_t size) {
    RawList* list = rawPieces.listFor(size);
    if (list == nullptr) return static_cast<char*>(::operator new(size));
    if (FreePiece* p = list->top) {
        list->top = p->next;
        ++list->room;
        return reinterpret_cast<char*>(p);
    }
    return static_cast<char*>(::operator new((list - rawPieces.bySize + 1) * RawPieces::granule));
}

// Giving back nullptr does nothing.
inline void giveBuffer(void* buffer, std::size_t size) noexcept {
    if (buffer == nullptr) return;
    RawList* list = rawPieces.listFor(size);
    if (list != nullptr && (list->room != 0 || rawRelease.open())) {
        list->top = new (buffer) FreePiece{list->top};
        --list->room;
    } else {
        ::operator delete(buffer);
    }
}

// A kept buffer for the span of a scope: a coroutine that reads into one
// keeps its frame small enough to be kept too.
class ScopedBuffer {
  public:
    explicit ScopedBuffer(std::size_t size) : data_(takeBuffer(size)), size_(size) {}
    ~ScopedBuffer() { giveBuffer(data_, size_); }
    ScopedBuffer(const ScopedBuffer&) = delete;
    ScopedBuffer& operator=(const ScopedBuffer&) = delete;
    char* data() const { return data_; }
    std::size_t size() const { return size_; }

  private:
    char* data_;
    std::size_t size_;
};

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
    // The pieces go with the array; none is kept or handed out after.
    ~KeptPieces() { count_ = most_ = 0; }

    // A kept piece, or an empty T when none is kept.
    T take() {
        if (count_ == 0) return T();
        return std::move(pieces_[--count_]);
    }

    // Keeps piece (moving from it) when it is small and the count allows.
    bool keep(T& piece, std::size_t bytes) noexcept {
        if (bytes > smallPieceBytes || count_ >= most_) return false;
        if (pieces_ == nullptr) pieces_.reset(new (std::nothrow) T[most_]);
        if (pieces_ == nullptr) return false;
        pieces_[count_++] = std::move(piece);
        return true;
    }

  private:
    std::unique_ptr<T[]> pieces_;
    std::size_t count_ = 0;
    std::size_t most_;
};

}  // namespace staticd

#include "runtime/frame_pool.h"

#include <cstdlib>
#include <new>

namespace staticd {

namespace {

// 64-byte steps up to 4 KiB, then powers of two up to 64 KiB: a frame that
// holds an I/O buffer is made and freed per request too.
constexpr std::size_t granule = 64;
constexpr std::size_t smallClasses = 64;
constexpr std::size_t classes = smallClasses + 5;

std::size_t classOf(std::size_t size, std::size_t& rounded) {
    std::size_t cls = (size + granule - 1) / granule;
    if (cls < smallClasses) {
        rounded = cls * granule;
        return cls;
    }
    std::size_t big = 4096 * 2;
    for (std::size_t c = smallClasses; c < classes; ++c, big *= 2) {
        if (size <= big) {
            rounded = big;
            return c;
        }
    }
    rounded = size;
    return classes;
}

struct FreeNode {
    FreeNode* next;
};

// A worker keeps at most this many idle frames of each size, so that a burst
// of connections does not leave its memory behind for good.
constexpr std::size_t keepAtMost = 256;

// Trivially destructible, so that each access is a plain thread-relative
// load; the frames are given back at thread exit by `releaser`, which the
// first frame from the heap brings to life.
struct FreeLists {
    FreeNode* heads[classes];
    std::size_t counts[classes];
};

thread_local FreeLists lists;

struct Releaser {
    ~Releaser() {
        for (FreeNode*& head : lists.heads) {
            while (head != nullptr) {
                FreeNode* n = head->next;
                std::free(head);
                head = n;
            }
        }
    }
};

thread_local Releaser releaser;

// Brings this thread's releaser to life once.
void keepReleaser() {
    [[maybe_unused]] static thread_local Releaser* touched = &releaser;
}

}  // namespace

void* allocateFrame(std::size_t size) {
    std::size_t rounded;
    std::size_t cls = classOf(size, rounded);
    if (cls < classes) {
        if (FreeNode* n = lists.heads[cls]) {
            lists.heads[cls] = n->next;
            --lists.counts[cls];
            return n;
        }
    }
    keepReleaser();
    void* p = std::malloc(rounded);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void freeFrame(void* p, std::size_t size) noexcept {
    std::size_t rounded;
    std::size_t cls = classOf(size, rounded);
    if (cls < classes && lists.counts[cls] < keepAtMost) {
        // A frame may end on another thread than the one that made it (a
        // connection that changed workers): this thread's lists then need
        // their releaser too.
        if (lists.counts[cls] == 0) keepReleaser();
        auto* n = static_cast<FreeNode*>(p);
        n->next = lists.heads[cls];
        lists.heads[cls] = n;
        ++lists.counts[cls];
        return;
    }
    std::free(p);
}

}  // namespace staticd

#include "runtime/frame_pool.h"

#include <cstdlib>
#include <new>

namespace staticd {

namespace {

constexpr std::size_t granule = 64;
constexpr std::size_t classes = 64;  // frames up to 4 KiB are pooled

struct FreeNode {
    FreeNode* next;
};

struct FreeLists {
    FreeNode* heads[classes] = {};
    ~FreeLists() {
        for (FreeNode*& head : heads) {
            while (head != nullptr) {
                FreeNode* n = head->next;
                std::free(head);
                head = n;
            }
        }
    }
};

thread_local FreeLists lists;

}  // namespace

void* allocateFrame(std::size_t size) {
    std::size_t cls = (size + granule - 1) / granule;
    if (cls < classes) {
        if (FreeNode* n = lists.heads[cls]) {
            lists.heads[cls] = n->next;
            return n;
        }
        size = cls * granule;
    }
    void* p = std::malloc(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void freeFrame(void* p, std::size_t size) noexcept {
    std::size_t cls = (size + granule - 1) / granule;
    if (cls < classes) {
        auto* n = static_cast<FreeNode*>(p);
        n->next = lists.heads[cls];
        lists.heads[cls] = n;
        return;
    }
    std::free(p);
}

}  // namespace staticd

/*
 * Recycles 2048- and 4096-byte buffers through thread-local lists, so no lock is taken; other
 * sizes go straight to new[] and delete[].
 */
#include "runtime/buffer_pool.h"

#include <vector>

namespace staticd {

namespace {

struct Pool {
    std::vector<char*> small;  // 2048
    std::vector<char*> large;  // 4096
    ~Pool() {
        for (char* p : small)
            delete[] p;
        for (char* p : large)
            delete[] p;
    }
    std::vector<char*>* listFor(std::size_t size) {
        if (size == 2048) return &small;
        if (size == 4096) return &large;
        return nullptr;
    }
};

thread_local Pool pool;

// A worker keeps at most this many idle buffers of each size.
constexpr std::size_t keepAtMost = 64;

}  // namespace

char* takeBuffer(std::size_t size) {
    std::vector<char*>* list = pool.listFor(size);
    if (list != nullptr && !list->empty()) {
        // Last in, first out; the buffer still holds its old bytes.
        char* p = list->back();
        list->pop_back();
        return p;
    }
    return new char[size];
}

// size must match the one passed to takeBuffer: a 2048-byte buffer given back as 4096 would later
// be handed out as 4096.
void giveBuffer(char* buffer, std::size_t size) noexcept {
    if (buffer == nullptr) return;
    std::vector<char*>* list = pool.listFor(size);
    if (list != nullptr && list->size() < keepAtMost) {
        // Growing the list may throw, which noexcept would turn into termination; the buffer is
        // freed instead.
        try {
            list->push_back(buffer);
            return;
        } catch (...) {
        }
    }
    delete[] buffer;
}

}  // namespace staticd

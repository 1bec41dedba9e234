#pragma once

#include <cstddef>

namespace staticd {

// Size-class free lists for coroutine frames, one set per thread, so they
// need no lock. A frame freed on another thread than the one that made it (a
// connection that moved to another worker) joins the freeing thread's lists.
// Each thread keeps a bounded number of idle frames per size class and
// never keeps the largest ones.
void* allocateFrame(std::size_t size);
void freeFrame(void* p, std::size_t size) noexcept;

}  // namespace staticd

#pragma once

#include <cstddef>

namespace staticd {

// Size-class free lists for coroutine frames, one set per thread. A frame is
// created and destroyed on the same worker, so the lists need no lock; a
// frame freed on another thread simply joins that thread's list.
void* allocateFrame(std::size_t size);
void freeFrame(void* p, std::size_t size) noexcept;

}  // namespace staticd

#pragma once

#include <cstddef>

namespace staticd {

// Per-thread free lists of fixed-size I/O buffers (the 4096-byte read and
// output buffers, the 2048-byte body buffers). Later connections reuse what
// earlier ones gave back instead of allocating.
char* takeBuffer(std::size_t size);
void giveBuffer(char* buffer, std::size_t size) noexcept;

}  // namespace staticd

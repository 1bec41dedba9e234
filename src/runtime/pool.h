#pragma once

#include <cstddef>

#include "base/kept_pieces.h"

namespace staticd {

// Fixed-size I/O buffers: the 4096-byte read and output buffers and the
// 2048-byte body buffers.
char* takeBuffer(std::size_t size);
void giveBuffer(char* buffer, std::size_t size) noexcept;

// Coroutine frames, by size in 64-byte steps.
void* allocateFrame(std::size_t size);
void freeFrame(void* p, std::size_t size) noexcept;

}  // namespace staticd

#pragma once

#include <cstddef>

#include "base/kept_pieces.h"

namespace staticd {

// Fixed-size I/O buffers: the 4096-byte read and output buffers and the
// 2048-byte body buffers.
char* takeBuffer(std::size_t size);
void giveBuffer(char* buffer, std::size_t size) noexcept;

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

// Coroutine frames, by size in 64-byte steps.
void* allocateFrame(std::size_t size);
void freeFrame(void* p, std::size_t size) noexcept;

}  // namespace staticd

#pragma once

#include <cstddef>

#include "base/kept_pieces.h"

namespace staticd {

// Fixed-size pieces of memory: the 4096-byte read and output buffers, the
// 2048-byte body buffers and coroutine frames, kept by size in 64-byte
// steps. Giving back nullptr does nothing.
char* takeBuffer(std::size_t size);
void giveBuffer(void* buffer, std::size_t size) noexcept;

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

}  // namespace staticd

#pragma once

#include <cstddef>

#include "base/kept_pieces.h"

namespace staticd {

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

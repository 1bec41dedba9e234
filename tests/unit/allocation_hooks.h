#pragma once

#include <cstddef>

// The unit test binaries replace the global operator new with one that
// counts the calling thread's allocations and can be made to fail, so that a
// test can show that a path allocates nothing, or survives running out of
// memory.
namespace staticd::test {

// Allocations the calling thread made through operator new so far.
std::size_t allocationCount();

// The calling thread's allocation after `count` more ones fails with
// std::bad_alloc; a negative count disarms.
void failAllocationAfter(long count);

}  // namespace staticd::test

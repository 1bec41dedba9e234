#include "unit/allocation_hooks.h"

#include <cstdlib>
#include <new>

namespace {

thread_local std::size_t allocations = 0;
thread_local long allocationsBeforeFailure = -1;

}  // namespace

namespace staticd::test {

std::size_t allocationCount() {
    return allocations;
}

void failAllocationAfter(long count) {
    allocationsBeforeFailure = count;
}

}  // namespace staticd::test

void* operator new(std::size_t size) {
    if (allocationsBeforeFailure >= 0 && allocationsBeforeFailure-- == 0) throw std::bad_alloc();
    ++allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

// Every form that ends in the plain delete comes here, so that allocation and
// release always pair (the sanitizers check that).
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

void operator delete(void* p) noexcept {
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

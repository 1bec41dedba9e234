#include "runtime/head_memory.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <string>

#include "runtime/event_loop.h"

namespace staticd {

namespace {

// A limit file's figure; 0 for "max" (which reads as no number), for v1's
// "no limit" (a figure near the largest page-aligned 64-bit value) and for
// anything unreadable.
std::size_t limitFigure(const std::string& path) {
    std::ifstream in(path);
    unsigned long long v = 0;
    in >> v;
    return v >= (1ULL << 62) ? 0 : static_cast<std::size_t>(v);
}

// The memory limit of the process's own cgroup: v2's memory.max, else the
// v1 memory controller's limit; 0 when there is none.
std::size_t cgroupMemoryLimit() {
    std::ifstream in("/proc/self/cgroup");
    std::size_t limit = 0;
    for (std::string line; limit == 0 && std::getline(in, line);) {
        // hierarchy-id:controllers:path
        const auto first = line.find(':');
        const auto second = line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
        const std::string path = line.substr(second + 1);
        if (controllers == ",,")
            limit = limitFigure("/sys/fs/cgroup" + path + "/memory.max");
        else if (controllers.find(",memory,") != std::string::npos)
            limit = limitFigure("/sys/fs/cgroup/memory" + path + "/memory.limit_in_bytes");
    }
    return limit;
}

std::size_t dataLimit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_DATA, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 0;
    return static_cast<std::size_t>(r.rlim_cur);
}

std::size_t physicalMemory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    return pages > 0 && pageSize > 0 ? static_cast<std::size_t>(pages) * pageSize : 0;
}

// Pieces of at least this size come from mappings of their own and go back
// to the system when freed. Left to itself, glibc raises the threshold to
// the largest piece freed so far, and from then on the blocks that a huge
// head's fields filled stay in every worker's heap.
constexpr int mappedFromBytes = 128 << 10;

// Set and read before main, and so before the process confines itself.
const std::size_t startUpLimit = [] {
    ::mallopt(M_MMAP_THRESHOLD, mappedFromBytes);
    return headBudget::quarterOfSmallest(cgroupMemoryLimit(), dataLimit(), physicalMemory());
}();

// Every worker's, under its mutex.
struct Budget {
    std::mutex mutex;
    std::size_t limit = startUpLimit;
    std::size_t used = 0;
    HeadShare::Take* first = nullptr;  // the oldest waiter
    HeadShare::Take* last = nullptr;
} budget;

// Whether bytes more fit. A share larger than the whole budget still gets
// it once nothing else is held, so it waits but never forever.
bool fits(std::size_t bytes) {
    return budget.used == 0 || budget.used + bytes <= budget.limit;
}

void unlink(HeadShare::Take* t) {
    (t->prev != nullptr ? t->prev->next : budget.first) = t->next;
    (t->next != nullptr ? t->next->prev : budget.last) = t->prev;
    t->queued = false;
}

// Grants shares to the oldest waiters while they fit, then resumes each on
// its own loop. A granted waiter's coroutine stays suspended until its post
// runs, so its Take is read before posting and never after.
void grantWaiters(std::unique_lock<std::mutex>& lock) {
    HeadShare::Take* granted = nullptr;
    while (budget.first != nullptr && fits(budget.first->share.bytes())) {
        HeadShare::Take* t = budget.first;
        unlink(t);
        budget.used += t->share.bytes();
        t->grant();
        t->next = granted;
        granted = t;
    }
    lock.unlock();
    while (granted != nullptr) {
        HeadShare::Take* t = granted;
        granted = t->next;
        t->loop->post([h = t->handle] { h.resume(); });
    }
}

// What a huge head kept in the allocator's heap (its fields are many pieces
// below the mapping threshold) is freed by then but stays with the worker
// whose arena it came from, where the others cannot reuse it. Trimming
// hands the free pages back: when the last share is released, so that a
// burst leaves nothing behind, and between, at most every 100 ms, so that a
// crowd does not pile up in every worker's arena. Ordinary heads never get
// here.
void trimAfterHugeHead(bool lastShare) {
    constexpr int64_t trimEveryNs = 100'000'000;
    static std::atomic<int64_t> lastTrimNs{0};
    const int64_t now = EventLoop::nowNs();
    // Two workers that trim at once only repeat each other's work.
    if (!lastShare && now - lastTrimNs.load(std::memory_order_relaxed) < trimEveryNs) return;
    lastTrimNs.store(now, std::memory_order_relaxed);
    ::malloc_trim(0);
}

}  // namespace

namespace headBudget {

std::size_t quarterOfSmallest(std::size_t cgroupLimit, std::size_t data, std::size_t physical) {
    std::size_t smallest = SIZE_MAX;
    for (std::size_t v : {cgroupLimit, data, physical})
        if (v != 0) smallest = std::min(smallest, v);
    return smallest == SIZE_MAX ? SIZE_MAX : smallest / 4;
}

std::size_t limit() {
    std::lock_guard lock(budget.mutex);
    return budget.limit;
}

void setLimit(std::size_t bytes) {
    std::unique_lock lock(budget.mutex);
    budget.limit = bytes == 0 ? startUpLimit : bytes;
    grantWaiters(lock);
}

std::size_t inUse() {
    std::lock_guard lock(budget.mutex);
    return budget.used;
}

}  // namespace headBudget

// The caller frees what the share covered first, so a trim finds it free.
void HeadShare::release() {
    if (!held_) return;
    held_ = false;
    std::unique_lock lock(budget.mutex);
    budget.used -= bytes_;
    const bool lastShare = budget.used == 0;
    grantWaiters(lock);
    trimAfterHugeHead(lastShare);
}

HeadShare::Take::~Take() {
    if (!queued) return;
    std::lock_guard lock(budget.mutex);
    if (queued) unlink(this);
}

bool HeadShare::Take::await_suspend(std::coroutine_handle<> h) {
    std::lock_guard lock(budget.mutex);
    if (budget.first == nullptr && fits(share.bytes_)) {
        budget.used += share.bytes_;
        share.held_ = true;
        return false;
    }
    loop = EventLoop::current();
    handle = h;
    prev = budget.last;
    (budget.last != nullptr ? budget.last->next : budget.first) = this;
    budget.last = this;
    queued = true;
    return true;
}

}  // namespace staticd

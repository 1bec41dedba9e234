/*
 * Runs each event loop on its own thread; the vector of loops is never resized, so the pointers
 * held by peers and threads stay valid until the destructor has joined them.
 */
#include "runtime/worker_pool.h"

#include <sched.h>
#include <unistd.h>

namespace staticd {

WorkerPool::WorkerPool(unsigned count) : loops_(count == 0 ? 1 : count) {
    std::vector<EventLoop*> peers;
    for (EventLoop& loop : loops_)
        peers.push_back(&loop);
    // A worker reads only its own peers, so each may start once it has them.
    for (EventLoop& loop : loops_) {
        loop.setPeers(peers);
        threads_.emplace_back([&loop] { loop.run(); });
    }
}

WorkerPool::~WorkerPool() {
    // Every loop is told to stop before the first join, so the workers wind down side by side.
    for (EventLoop& loop : loops_)
        loop.stop();
    for (std::thread& t : threads_)
        t.join();
}

void WorkerPool::runOnEach(const std::function<void(std::size_t)>& f) {
    // Each task holds its own copy of f, so it does not depend on the caller's object.
    for (std::size_t i = 0; i < loops_.size(); ++i)
        loops_[i].post([f, i] { f(i); });
}

int WorkerPool::connections() const {
    int n = 0;
    for (const EventLoop& loop : loops_)
        n += loop.connections();
    return n;
}

unsigned WorkerPool::defaultCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // A process pinned to 2 of 8 CPUs gets 2; the online count serves only when the mask cannot be
    // read, as when the kernel's is larger than cpu_set_t.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

}  // namespace staticd

#include "runtime/worker_pool.h"

#include <sched.h>
#include <unistd.h>

#include <thread>

#include "runtime/event_loop.h"

namespace staticd {

struct WorkerPool::Worker {
    EventLoop loop;
    std::thread thread;
};

WorkerPool::WorkerPool(unsigned count) {
    if (count == 0) count = 1;
    std::vector<EventLoop*> loops;
    for (unsigned i = 0; i < count; ++i) {
        workers_.push_back(std::make_unique<Worker>());
        loops.push_back(&workers_.back()->loop);
    }
    // A worker reads only its own peers, so each may start once it has them.
    for (auto& w : workers_) {
        w->loop.setPeers(loops);
        w->thread = std::thread([loop = &w->loop] { loop->run(); });
    }
}

WorkerPool::~WorkerPool() {
    for (auto& w : workers_)
        w->loop.stop();
    for (auto& w : workers_)
        w->thread.join();
}

void WorkerPool::runOnEach(const std::function<void(std::size_t)>& f) {
    for (std::size_t i = 0; i < workers_.size(); ++i)
        workers_[i]->loop.post([f, i] { f(i); });
}

int WorkerPool::connections() const {
    int n = 0;
    for (auto& w : workers_)
        n += w->loop.connections();
    return n;
}

unsigned WorkerPool::defaultCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

}  // namespace staticd

#include "runtime/worker_pool.h"

#include <sched.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "runtime/event_loop.h"

namespace staticd {

struct WorkerPool::Worker {
    EventLoop loop;
    std::mutex mutex;
    std::vector<int> pending;
    std::vector<int> taking;
    std::vector<std::function<void()>> tasks;
    std::thread thread;
};

WorkerPool::WorkerPool(unsigned count, std::function<void(int fd)> onConnection)
    : onConnection_(std::move(onConnection)) {
    if (count == 0) count = 1;
    for (unsigned i = 0; i < count; ++i)
        workers_.push_back(std::make_unique<Worker>());
    for (auto& wp : workers_) {
        Worker* w = wp.get();
        w->loop.setOnWake([this, w] {
            std::vector<std::function<void()>> tasks;
            {
                std::lock_guard lock(w->mutex);
                w->taking.swap(w->pending);
                tasks.swap(w->tasks);
            }
            for (auto& f : tasks)
                f();
            for (int fd : w->taking)
                onConnection_(fd);
            w->taking.clear();
        });
        w->thread = std::thread([w] { w->loop.run(); });
    }
}

WorkerPool::~WorkerPool() {
    for (auto& w : workers_)
        w->loop.stop();
    for (auto& w : workers_)
        w->thread.join();
}

std::size_t WorkerPool::nextWorker() {
    return next_.fetch_add(1, std::memory_order_relaxed) % workers_.size();
}

void WorkerPool::dispatchTo(std::size_t worker, int fd) {
    Worker& w = *workers_[worker];
    bool first;
    {
        std::lock_guard lock(w.mutex);
        first = w.pending.empty();
        w.pending.push_back(fd);
    }
    // One wake-up covers everything queued before the worker takes the list.
    if (first) w.loop.wake();
}

void WorkerPool::runOnEach(const std::function<void(std::size_t)>& f) {
    for (std::size_t i = 0; i < workers_.size(); ++i) {
        Worker& w = *workers_[i];
        {
            std::lock_guard lock(w.mutex);
            w.tasks.push_back([f, i] { f(i); });
        }
        w.loop.wake();
    }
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

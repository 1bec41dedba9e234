#pragma once

#include <functional>
#include <thread>
#include <vector>

#include "runtime/event_loop.h"

namespace staticd {

// One EventLoop thread per CPU the process may run on. Work reaches a worker
// only through runOnEach; from then on each worker finds its own (the accept
// group accepts on every one). The loops are each other's peers: an idle
// connection may move to a loop that serves clearly fewer.
class WorkerPool {
  public:
    explicit WorkerPool(unsigned count);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs f(index) once on every worker's thread.
    void runOnEach(const std::function<void(std::size_t)>& f);
    std::size_t size() const { return loops_.size(); }
    // The connections the workers serve together. A connection that moves
    // between two workers is counted on both for a moment, or on neither.
    int connections() const;

    // The number of CPUs in this process's affinity mask (at least 1).
    static unsigned defaultCount();

  private:
    std::vector<EventLoop> loops_;
    std::vector<std::thread> threads_;
};

}  // namespace staticd

#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace staticd {

class EventLoop;

// One EventLoop thread per CPU the process may run on. Accepted sockets are
// handed round-robin to the workers; onConnection runs on the worker's
// thread, where the connection starts. The loops are each other's peers: an
// idle connection may move to a loop that serves clearly fewer.
class WorkerPool {
  public:
    WorkerPool(unsigned count, std::function<void(int fd)> onConnection);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // From any thread: the next worker in round-robin order.
    std::size_t nextWorker();
    // From any thread: hands fd to that worker.
    void dispatchTo(std::size_t worker, int fd);
    // From any thread: hands fd to the next worker.
    void dispatch(int fd) { dispatchTo(nextWorker(), fd); }
    // Runs f(index) once on every worker's thread.
    void runOnEach(const std::function<void(std::size_t)>& f);
    std::size_t size() const { return workers_.size(); }

    // The number of CPUs in this process's affinity mask (at least 1).
    static unsigned defaultCount();

  private:
    struct Worker;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::function<void(int)> onConnection_;
    std::atomic<std::size_t> next_{0};
};

}  // namespace staticd

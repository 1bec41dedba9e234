#pragma once

#include <functional>
#include <memory>
#include <vector>

namespace staticd {

class EventLoop;

// One EventLoop thread per CPU the process may run on. Accepted sockets are
// handed round-robin to the workers; onConnection runs on the worker's
// thread, where the connection then lives until it is closed.
class WorkerPool {
  public:
    WorkerPool(unsigned count, std::function<void(int fd)> onConnection);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // From the accept thread.
    void dispatch(int fd);
    // Runs f once on every worker's thread.
    void runOnEach(const std::function<void()>& f);

    // The number of CPUs in this process's affinity mask (at least 1).
    static unsigned defaultCount();

  private:
    struct Worker;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::function<void(int)> onConnection_;
    std::size_t next_ = 0;
};

}  // namespace staticd

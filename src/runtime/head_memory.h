#pragma once

#include <coroutine>
#include <cstddef>

namespace staticd {

class EventLoop;

// The process-wide budget for head bytes held beyond the pooled small
// buffers: a quarter of the memory the process may use (the smallest of its
// cgroup's memory limit, its RLIMIT_DATA and the physical memory), read once
// at start-up. A head that outgrows the read buffer takes a share as large
// as the head allowance before it reads on, so a head that holds a share can
// always finish: a crowd of huge heads waits for room instead of deadlocking
// halfway or driving the process out of memory.
namespace headBudget {
std::size_t limit();
// For tests: a smaller budget, or the start-up figure again with 0.
void setLimit(std::size_t bytes);
std::size_t inUse();
// A quarter of the smallest of the given limits (0 means none).
std::size_t quarterOfSmallest(std::size_t cgroupLimit, std::size_t dataLimit, std::size_t physical);
}  // namespace headBudget

// One head's share of the budget. Shares are granted in the order they were
// asked for; one freed wakes the oldest waiter on its own worker's loop.
class HeadShare {
  public:
    explicit HeadShare(std::size_t bytes) : bytes_(bytes) {}
    ~HeadShare() { release(); }
    HeadShare(const HeadShare&) = delete;
    HeadShare& operator=(const HeadShare&) = delete;

    bool held() const { return held_; }
    std::size_t bytes() const { return bytes_; }
    void release();

    // Takes the share, first waiting while the budget lacks room. Must run
    // on an event loop's thread; the coroutine resumes there.
    struct Take {
        HeadShare& share;
        EventLoop* loop = nullptr;
        std::coroutine_handle<> handle;
        Take* prev = nullptr;
        Take* next = nullptr;
        bool queued = false;
        Take(HeadShare& s) : share(s) {}
        void grant() { share.held_ = true; }
        Take(const Take&) = delete;
        ~Take();
        bool await_ready() const { return share.held_; }
        bool await_suspend(std::coroutine_handle<> h);
        void await_resume() const noexcept {}
    };
    Take take() { return Take(*this); }

  private:
    std::size_t bytes_;
    bool held_ = false;
};

}  // namespace staticd

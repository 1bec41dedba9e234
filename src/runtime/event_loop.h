#pragma once

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <queue>
#include <vector>

namespace staticd {

// The coroutines waiting on one descriptor. A connection has a single
// coroutine, so at most one of the two is set at a time.
struct IoWaiter {
    std::coroutine_handle<> reader;
    std::coroutine_handle<> writer;
    // False once a read drained the socket and no readiness edge came since:
    // the next read then waits for the edge instead of paying for an EAGAIN.
    bool readable = true;
    // The peer's end of input (or an error) was reported. It stays readable
    // after a short read, and its edge has already been consumed.
    bool hangup = false;
    // Writability is watched only from the first write that would block, so
    // a connection whose answers always fit the send buffer is never woken
    // for nothing.
    bool watchingWrites = false;
};

// One epoll instance (edge-triggered; each descriptor registered once for
// both directions), a timer heap, and an eventfd for wake-ups from other
// threads. Runs on one thread; everything but wake() belongs to that thread.
class EventLoop {
  public:
    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // The loop of the calling thread (set while run() runs).
    static EventLoop* current();

    // Runs until stop() is called.
    void run();
    // From any thread.
    void stop();
    // From any thread: makes the loop call onWake on its own thread.
    void wake();
    void setOnWake(std::function<void()> f) { onWake_ = std::move(f); }

    // Registers fd for readability (edge-triggered); returns an errno on failure.
    int add(int fd, IoWaiter* waiter);
    // Registers a descriptor that several loops watch, such as a listening
    // socket: a readiness edge wakes one of the loops waiting, not all.
    int addShared(int fd, IoWaiter* waiter);
    // Adds writability to a registered fd, once.
    void watchWrites(int fd, IoWaiter* waiter);

    // Resumes h after the events of the current round have been handled.
    void defer(std::coroutine_handle<> h) { deferred_.push_back(h); }

    // Resumes h once the monotonic clock reaches deadlineNs.
    void addTimer(int64_t deadlineNs, std::coroutine_handle<> h);

    static int64_t nowNs();

  private:
    struct Timer {
        int64_t deadline;
        uint64_t seq;
        std::coroutine_handle<> h;
        bool operator>(const Timer& o) const {
            return deadline != o.deadline ? deadline > o.deadline : seq > o.seq;
        }
    };
    void runTimers();

    int epfd_ = -1;
    int wakeFd_ = -1;
    std::atomic<bool> stopping_{false};
    uint64_t timerSeq_ = 0;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
    std::function<void()> onWake_;
    std::vector<std::coroutine_handle<>> deferred_;
    std::vector<std::coroutine_handle<>> running_;
};

}  // namespace staticd

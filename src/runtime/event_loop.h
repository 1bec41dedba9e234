#pragma once

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <utility>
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
    // The errno that ended reading from the socket: a failed read, or a
    // registration that failed. It sits in the padding after the flags.
    int error = 0;
};

// One epoll instance (edge-triggered; each descriptor registered once for
// both directions), a timer heap, and an eventfd for wake-ups from other
// threads. Runs on one thread; everything but post() and stop() belongs to
// that thread.
class EventLoop {
  public:
    EventLoop();
    ~EventLoop();

    // The loop of the calling thread (set while run() runs).
    static EventLoop* current() { return current_; }

    // Runs until stop() is called.
    void run();
    // From any thread.
    void stop();
    // From any thread: runs f on the loop's own thread, in the order posted.
    void post(std::function<void()> f);

    // Registers fd for readability (edge-triggered); returns an errno on failure.
    int add(int fd, IoWaiter* waiter);
    // Unregisters fd; returns an errno on failure.
    int remove(int fd);
    // Registers a descriptor that several loops watch, such as a listening
    // socket: a readiness edge wakes one of the loops waiting, not all.
    int addShared(int fd, IoWaiter* waiter);
    // Adds writability to a registered fd, once.
    void watchWrites(int fd, IoWaiter* waiter);

    // Calls run(arg) after the events of the current round have been
    // handled; what defers again from there waits for the next round.
    void defer(void (*run)(void*), void* arg) { deferred_.emplace_back(run, arg); }
    // Whether more of the round runs before its end: events not yet handled
    // or deferred work (always, during its timers).
    bool othersWaiting() const { return leftInRound_ != 0 || !deferred_.empty(); }

    // Resumes h once the monotonic clock reaches deadlineNs.
    void addTimer(int64_t deadlineNs, std::coroutine_handle<> h);

    static int64_t nowNs();
    // When the current round's poll returned.
    int64_t roundStartNs() const { return roundStart_; }

    // The connections this loop serves, counted so that the loops of one
    // pool can be kept even (see emptierPeer). A connection on its way here
    // from another loop already counts.
    void connectionStarted() { connections_.fetch_add(1, std::memory_order_relaxed); }
    void connectionEnded() { connections_.fetch_sub(1, std::memory_order_relaxed); }
    int connections() const { return connections_.load(std::memory_order_relaxed); }
    // The loops that connections may move between, this one among them.
    void setPeers(std::vector<EventLoop*> peers) { peers_ = std::move(peers); }
    // The peer an idle connection of this loop should move to: the one with
    // the fewest connections, when this loop holds clearly more; else
    // nullptr. The kernel offers each new connection to the first idle loop
    // it finds, so a burst of keep-alive connections can pile up on one loop
    // and stay there.
    EventLoop* emptierPeer() const;

  private:
    // A deadline and what it resumes; timers due at the same nanosecond fire
    // in no particular order.
    using Timer = std::pair<int64_t, std::coroutine_handle<>>;
    // Constant-initialized, so reading it from any file is a plain TLS load.
    static inline thread_local EventLoop* current_ = nullptr;

    void runTimers();

    int leftInRound_ = -1;  // events, or deferred calls, after the one running
    int epfd_ = -1;
    int wakeFd_ = -1;
    bool stopping_ = false;
    int64_t roundStart_ = 0;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
    using Deferred = std::pair<void (*)(void*), void*>;
    std::vector<Deferred> deferred_;
    std::vector<Deferred> running_;
    std::vector<EventLoop*> peers_;
    std::mutex postMutex_;
    std::vector<std::function<void()>> posted_;  // guarded by postMutex_
    std::vector<std::function<void()>> taking_;  // what run() is running
    // Written by every connection that starts or ends here; read by peers.
    alignas(64) std::atomic<int> connections_{0};
};

}  // namespace staticd

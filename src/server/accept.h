#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "runtime/event_loop.h"
#include "runtime/task.h"
#include "server/listener.h"

namespace staticd {

class WorkerPool;
struct RequestHandler;

// One accept attempt: a set-up connection (fd >= 0) and its peer's address,
// or the errno with the error text ("accept tcp [::]:8043: accept4: too many
// open files"; empty for EAGAIN and ECONNABORTED, which are never reported).
struct AcceptOutcome {
    int fd;
    int err;
    std::string text;
    SocketAddress peer;
};
AcceptOutcome acceptOne(Listener& listener);

// Every worker of a pool accepts on the one listener (a readiness edge wakes
// one idle worker) and serves what it accepted, so accepting scales with the
// workers and a connection starts on the thread that serves it. To the
// outside the group is one accept loop: one back-off delay for all, and
// while a worker waits out a failure the others leave the listener alone, so
// the log shows one line per retried attempt with the delay growing as a
// single loop's would, and only a success starts it over.
class AcceptGroup {
  public:
    // Starts one member on each of the pool's workers.
    AcceptGroup(Listener& listener, RequestHandler& handler, WorkerPool& pool);
    // Waits until every member has ended, which a shut-down listener brings
    // about; the process that serves until it fails never destroys its group.
    ~AcceptGroup();
    AcceptGroup(const AcceptGroup&) = delete;
    AcceptGroup& operator=(const AcceptGroup&) = delete;

    // Blocks until accepting has failed for good: the first error that is
    // not retried ("accept tcp [::]:8043: accept4: too many open files in
    // system"). The listener is left open.
    Error wait();

  private:
    Task<void> run(std::size_t member);
    // Logs a failed attempt; returns how long to wait before the next: the
    // delay doubles from 5 ms to 1 s and starts over after a success.
    std::chrono::milliseconds nextDelay(const std::string& text);
    // A member ended with error; the first error ends accepting.
    void ended(Error error);

    Listener& listener_;
    RequestHandler& handler_;
    // One per member, registered with its worker's loop. They live here, not
    // in the members' frames, so that a waiting member is reachable from the
    // group and not only from the kernel's registration.
    std::vector<IoWaiter> waiters_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Changed under mutex_; read without it to see that no delay runs.
    std::atomic<std::chrono::milliseconds> delay_{std::chrono::milliseconds(0)};
    std::optional<Error> error_;  // guarded by mutex_
    std::size_t running_ = 0;     // members not yet ended; guarded by mutex_
    std::atomic<bool> backingOff_{false};
};

}  // namespace staticd

#include "server/server.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>

#include "base/system_error.h"
#include "runtime/event_loop.h"
#include "runtime/io.h"
#include "runtime/worker_pool.h"
#include "server/listener.h"

namespace staticd {

namespace {

// The first error that ends accepting, handed from a worker to the main thread.
struct FatalError {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Error> error;

    void set(Error e) {
        std::lock_guard lock(mutex);
        if (!error) error = std::move(e);
        changed.notify_all();
    }
    Error wait() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return error.has_value(); });
        return *error;
    }
};

// Every worker accepts on the one listener, so accepting scales with the
// workers and a connection starts on the thread that serves it. The accept
// loop stays one loop to the outside: one back-off delay for all, and while
// a worker waits out a failure the others leave the listener alone, so the
// log shows one line per retried attempt with the delay growing as a single
// loop's would, and only a success starts it over.
class SharedAccept {
  public:
    SharedAccept(Listener& listener, RequestHandler& handler)
        : listener_(listener), handler_(handler) {}

    Task<void> run() {
        IoWaiter waiter;
        if (int err = EventLoop::current()->addShared(listener_.fd(), &waiter); err != 0) {
            fatal_.set(
                Error{"accept tcp " + listener_.localAddress() + ": " + systemErrorText(err), err});
            co_return;
        }
        for (;;) {
            if (backingOff_.load(std::memory_order_acquire)) {
                // The worker that owns the back-off drains the queue after it.
                waiter.readable = false;
                co_await ReadableAwaitable{waiter};
                continue;
            }
            AcceptOutcome a = acceptOne(listener_);
            if (a.fd >= 0) {
                succeeded();
                spawn(serveConnection(a.fd, std::move(a.remoteAddress), handler_));
                continue;
            }
            if (a.err == EAGAIN) {
                waiter.readable = false;
                co_await ReadableAwaitable{waiter};
                continue;
            }
            if (a.err == ECONNABORTED) continue;
            if (!isRetriedAcceptError(a.err)) {
                fatal_.set(Error{std::move(a.text), a.err});
                co_return;
            }
            std::chrono::milliseconds delay;
            {
                std::lock_guard lock(mutex_);
                // Another worker's failure came first: its back-off covers this one.
                if (backingOff_.load(std::memory_order_relaxed)) continue;
                backingOff_.store(true, std::memory_order_release);
                delay = backoff_.failed(a.text);
            }
            if (!co_await backOff(delay)) co_return;
        }
    }

    // Blocks until accepting has failed for good.
    Error wait() { return fatal_.wait(); }

  private:
    // A success seen while another worker waits out a failure is not counted:
    // its accept may have come before that failure and merely been reported
    // after it, which would start the delays over in the middle of one run
    // of failures. The worker that owns the back-off counts its own success.
    void succeeded() {
        std::lock_guard lock(mutex_);
        if (!backingOff_.load(std::memory_order_relaxed)) backoff_.succeeded();
    }

    // Sleeps and retries until an attempt no longer fails with a retried
    // error; false when accepting is over.
    Task<bool> backOff(std::chrono::milliseconds delay) {
        for (;;) {
            co_await sleepFor(delay.count());
            AcceptOutcome a = acceptOne(listener_);
            // A reset queued connection is skipped at once, without a wait.
            while (a.err == ECONNABORTED)
                a = acceptOne(listener_);
            if (a.fd >= 0 || a.err == EAGAIN) {
                std::lock_guard lock(mutex_);
                // An empty queue is no success: the delay is kept.
                if (a.fd >= 0) backoff_.succeeded();
                backingOff_.store(false, std::memory_order_release);
            }
            if (a.fd >= 0) {
                spawn(serveConnection(a.fd, std::move(a.remoteAddress), handler_));
                co_return true;
            }
            if (a.err == EAGAIN) co_return true;
            if (!isRetriedAcceptError(a.err)) {
                fatal_.set(Error{std::move(a.text), a.err});
                co_return false;
            }
            std::lock_guard lock(mutex_);
            delay = backoff_.failed(a.text);
        }
    }

    Listener& listener_;
    RequestHandler& handler_;
    std::mutex mutex_;
    AcceptBackoff backoff_;  // guarded by mutex_
    std::atomic<bool> backingOff_{false};
    FatalError fatal_;
};

}  // namespace

Error runServer(std::string_view address, RequestHandler& handler) {
    // sendfile(2) has no MSG_NOSIGNAL: a peer that goes away mid-body must
    // cost only its connection, never the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Nothing here is torn down: when accepting fails the process ends at
    // once, cutting the connections in progress. The workers exist before
    // the port accepts its first connection.
    WorkerPool* pool;
    try {
        // No connection is handed between threads: each worker accepts its own.
        pool = new WorkerPool(WorkerPool::defaultCount(), {});
    } catch (const std::exception& e) {
        return Error{e.what()};
    }
    auto opened = openListener(address);
    if (!opened) return opened.error();
    auto* listener = new Listener(std::move(*opened));
    auto* accept = new SharedAccept(*listener, handler);
    pool->runOnEach([accept](std::size_t) { spawn(accept->run()); });
    Error error = accept->wait();
    listener->close();
    return error;
}

}  // namespace staticd

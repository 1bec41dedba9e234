#include "server/server.h"

#include <cerrno>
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

// On one CPU the single worker accepts in its own loop: no second busy
// thread and no hand-off between threads.
Task<void> acceptOnWorker(Listener* listener, RequestHandler* handler, FatalError* fatal) {
    AcceptBackoff backoff;
    IoWaiter waiter;
    if (int err = EventLoop::current()->add(listener->fd(), &waiter); err != 0) {
        fatal->set(
            Error{"accept tcp " + listener->localAddress() + ": " + systemErrorText(err), err});
        co_return;
    }
    for (;;) {
        AcceptOutcome a = acceptOne(*listener);
        if (a.fd >= 0) {
            spawn(serveConnection(a.fd, *handler));
            backoff.succeeded();
            continue;
        }
        if (a.err == EAGAIN) {
            waiter.readable = false;
            co_await ReadableAwaitable{waiter};
            continue;
        }
        if (a.err == ECONNABORTED) continue;
        if (!isRetriedAcceptError(a.err)) {
            fatal->set(Error{std::move(a.text), a.err});
            co_return;
        }
        co_await sleepFor(backoff.failed(a.text).count());
    }
}

}  // namespace

Error runServer(std::string_view address, RequestHandler& handler) {
    // sendfile(2) has no MSG_NOSIGNAL: a peer that goes away mid-body must
    // cost only its connection, never the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Nothing here is torn down: when accepting fails the process ends at
    // once, cutting the connections in progress. The workers exist before
    // the port accepts its first connection.
    RequestHandler* chain = &handler;
    WorkerPool* pool;
    try {
        pool = new WorkerPool(WorkerPool::defaultCount(),
                              [chain](int fd) { spawn(serveConnection(fd, *chain)); });
    } catch (const std::exception& e) {
        return Error{e.what()};
    }
    auto opened = openListener(address);
    if (!opened) return opened.error();
    auto* listener = new Listener(std::move(*opened));
    if (pool->size() > 1) {
        // With several workers the main thread accepts and deals the
        // connections out round-robin.
        return acceptLoop(*listener, [pool](int fd) { pool->dispatch(fd); });
    }
    auto* fatal = new FatalError;
    pool->runOnEach([=](std::size_t) { spawn(acceptOnWorker(listener, chain, fatal)); });
    Error error = fatal->wait();
    listener->close();
    return error;
}

}  // namespace staticd

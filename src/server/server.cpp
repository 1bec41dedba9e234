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

// Every worker accepts from the one listening socket, so on one CPU there is
// no second busy thread and no hand-off at all. Connections are still dealt
// round-robin, because whichever worker the kernel wakes would otherwise
// take every connection queued at that moment. The back-off is shared, so
// its log lines read as from one accept loop.
Task<void> acceptOnWorker(std::size_t self, WorkerPool* pool, Listener* listener,
                          AcceptBackoff* backoff, RequestHandler* handler, FatalError* fatal) {
    IoWaiter waiter;
    if (int err = EventLoop::current()->addShared(listener->fd(), &waiter); err != 0) {
        fatal->set(
            Error{"accept tcp " + listener->localAddress() + ": " + systemErrorText(err), err});
        co_return;
    }
    for (;;) {
        AcceptOutcome a = acceptOne(*listener);
        if (a.fd >= 0) {
            std::size_t worker = pool->size() == 1 ? self : pool->nextWorker();
            if (worker == self)
                spawn(serveConnection(a.fd, *handler));
            else
                pool->dispatchTo(worker, a.fd);
            backoff->succeeded();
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
        co_await sleepFor(backoff->failed(a.text).count());
    }
}

}  // namespace

Error runServer(std::string_view address, RequestHandler& handler) {
    // sendfile(2) has no MSG_NOSIGNAL: a peer that goes away mid-body must
    // cost only its connection, never the process.
    std::signal(SIGPIPE, SIG_IGN);
    auto opened = openListener(address);
    if (!opened) return opened.error();
    // Nothing here is torn down: when accepting fails the process ends at
    // once, cutting the connections in progress.
    auto* listener = new Listener(std::move(*opened));
    auto* backoff = new AcceptBackoff;
    auto* fatal = new FatalError;
    RequestHandler* chain = &handler;
    auto* pool = new WorkerPool(WorkerPool::defaultCount(),
                                [chain](int fd) { spawn(serveConnection(fd, *chain)); });
    pool->runOnEach([=](std::size_t self) {
        spawn(acceptOnWorker(self, pool, listener, backoff, chain, fatal));
    });
    Error error = fatal->wait();
    listener->close();
    return error;
}

}  // namespace staticd

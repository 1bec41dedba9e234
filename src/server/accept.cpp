#include "server/accept.h"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/logger.h"
#include "base/system_error.h"
#include "base/text.h"
#include "runtime/io.h"
#include "runtime/worker_pool.h"
#include "server/serve_connection.h"

namespace staticd {

namespace {

constexpr std::chrono::milliseconds firstRetryDelay{5};
constexpr std::chrono::milliseconds maxRetryDelay{1000};

// Failures that say nothing about the listener itself: a signal, the
// process's descriptor limit, or a connection that died in the queue. Any
// other ends accepting.
bool isRetried(int err) {
    return err == EINTR || err == EMFILE || err == ECONNRESET || err == ECONNABORTED ||
           err == EAGAIN || err == ETIMEDOUT;
}

}  // namespace

AcceptOutcome acceptOne(Listener& listener) {
    const char* call = "accept4";
    SocketAddress peer;  // read only once accept has filled it
    socklen_t len = sizeof peer;
    // Without the C library's wrapper, a thread cancellation point (see
    // runtime/io.h); errno is the same.
    int fd = static_cast<int>(
        ::syscall(SYS_accept4, listener.fd(), &peer.any, &len, SOCK_NONBLOCK | SOCK_CLOEXEC));
    int err = fd < 0 ? errno : 0;
    if (fd < 0 && (err == ENOSYS || err == EINVAL || err == EACCES || err == EFAULT)) {
        call = "accept";
        len = sizeof peer;
        fd = ::accept(listener.fd(), &peer.any, &len);
        err = fd < 0 ? errno : 0;
        if (fd >= 0 && !setFlagsAfterCreation(fd)) {
            err = errno;
            ::close(fd);
            fd = -1;
            call = "setnonblock";
        }
    }
    // The options were set on the listener and came with the socket.
    if (fd >= 0) return {fd, 0, {}, peer};
    // A reset while still queued is skipped without a word.
    if (err == EAGAIN || err == ECONNABORTED) return {-1, err, {}, {}};
    return {-1, err, "accept tcp " + listener.localAddress() + ": " + callErrorText(call, err), {}};
}

std::chrono::milliseconds AcceptGroup::nextDelay(const std::string& text) {
    auto delay = delay_.load(std::memory_order_relaxed);
    delay = delay.count() == 0 ? firstRetryDelay : std::min(delay * 2, maxRetryDelay);
    delay_.store(delay, std::memory_order_relaxed);
    logLine("http: Accept error: " + text + "; retrying in " +
            (delay == maxRetryDelay ? "1s" : toDecimal(delay.count()) + "ms"));
    return delay;
}

AcceptGroup::~AcceptGroup() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return running_ == 0; });
}

AcceptGroup::AcceptGroup(Listener& listener, RequestHandler& handler, WorkerPool& pool)
    : listener_(listener), handler_(handler), waiters_(pool.size()), running_(pool.size()) {
    pool.runOnEach([this](std::size_t i) { spawn(run(i)); });
}

Error AcceptGroup::wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return error_.has_value(); });
    return *error_;
}

void AcceptGroup::ended(Error error) {
    std::lock_guard lock(mutex_);
    if (!error_) error_ = std::move(error);
    --running_;
    changed_.notify_all();
}

// While one worker waits out a failure, the others leave the listener to
// it; it drains the queue after its wait. A success seen by another worker
// meanwhile is not counted: its accept may have come before that failure and
// merely been reported after it, which would start the delays over in the
// middle of one run of failures. Only the waiting worker's own success, not
// an empty queue, starts them over.
Task<void> AcceptGroup::run(std::size_t member) {
    EventLoop* loop = EventLoop::current();
    IoWaiter& waiter = waiters_[member];
    if (int err = loop->addShared(listener_.fd(), &waiter); err != 0) {
        ended(Error{"accept tcp " + listener_.localAddress() + ": " + systemErrorText(err), err});
        co_return;
    }
    bool waitedOut = false;  // this member owns the back-off and has slept
    for (;;) {
        // While another worker waits out a failure, the queue is as good as
        // empty here.
        bool leftToOwner = !waitedOut && backingOff_.load(std::memory_order_acquire);
        AcceptOutcome a = leftToOwner ? AcceptOutcome{-1, EAGAIN, {}, {}} : acceptOne(listener_);
        // A reset queued connection is skipped at once, without a wait.
        if (a.err == ECONNABORTED) continue;
        // Outside a back-off, a success with no delay running has nothing to
        // start over.
        if ((a.fd >= 0 || (waitedOut && a.err == EAGAIN)) &&
            (waitedOut || delay_.load(std::memory_order_relaxed).count() != 0)) {
            std::lock_guard lock(mutex_);
            if (a.fd >= 0 && (waitedOut || !backingOff_.load(std::memory_order_relaxed)))
                delay_ = std::chrono::milliseconds(0);
            if (waitedOut) backingOff_.store(false, std::memory_order_release);
            waitedOut = false;
        }
        if (a.fd >= 0) {
            spawn(serveConnection(a.fd, a.peer, handler_));
            continue;
        }
        if (a.err == EAGAIN) {
            waiter.readable = false;
            co_await ReadableAwaitable{waiter};
            continue;
        }
        if (!isRetried(a.err)) {
            // The listener may outlive the group: no registration may point
            // at a waiter that is gone.
            loop->remove(listener_.fd());
            ended(Error{std::move(a.text), a.err});
            co_return;
        }
        std::chrono::milliseconds delay;
        {
            std::lock_guard lock(mutex_);
            // Another worker's failure came first: its back-off covers this one.
            if (!waitedOut && backingOff_.load(std::memory_order_relaxed)) continue;
            backingOff_.store(true, std::memory_order_release);
            delay = nextDelay(a.text);
        }
        co_await sleepFor(delay.count());
        waitedOut = true;
    }
}

}  // namespace staticd

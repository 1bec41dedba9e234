#pragma once

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <coroutine>
#include <cstddef>

#include "base/system_call.h"
#include "runtime/event_loop.h"

namespace staticd {

// Reading and writing a non-blocking socket. Each operation tries its
// system call first and waits only when the call says EAGAIN, so one that
// the kernel can satisfy at once costs no epoll round trip. The result is
// the call's return value, or -errno; -EAGAIN after a wake-up means "try
// again" to the caller's loop.

// recvfrom and sendto are called without the C library's wrappers, which are
// thread cancellation points: switching cancellation on and off around each
// call costs more than the rest of its user-space work, and no thread of this
// server is ever cancelled. Result and errno are the same.
inline ssize_t sendNow(int fd, const char* buf, std::size_t len, int flags) noexcept {
    return ::syscall(SYS_sendto, fd, buf, len, MSG_NOSIGNAL | flags, nullptr, 0);
}

// One recv. A short read or EAGAIN leaves the socket empty: only an edge can
// bring more, unless the end of input is already known.
inline ssize_t recvSome(int fd, IoWaiter& waiter, char* buf, std::size_t len) noexcept {
    ssize_t r =
        retryEintr([&] { return ::syscall(SYS_recvfrom, fd, buf, len, 0, nullptr, nullptr); });
    if (r == -EAGAIN || (r > 0 && static_cast<std::size_t>(r) < len && !waiter.hangup))
        waiter.readable = false;
    return r;
}

// Waits until the socket reports readability, without reading.
struct ReadableAwaitable {
    IoWaiter& waiter;
    bool await_ready() const noexcept { return waiter.readable; }
    void await_suspend(std::coroutine_handle<> h) noexcept { waiter.reader = h; }
    void await_resume() const noexcept {}
};

template <class Op>
struct WriteAwaitable {
    int fd;
    IoWaiter& waiter;
    Op op;
    ssize_t result = 0;

    bool await_ready() noexcept {
        result = retryEintr(op);
        return result != -EAGAIN;
    }
    void await_suspend(std::coroutine_handle<> h) noexcept {
        waiter.writer = h;
        EventLoop::current()->watchWrites(fd, &waiter);
    }
    ssize_t await_resume() noexcept {
        if (result == -EAGAIN) result = retryEintr(op);
        return result;
    }
};

inline auto sendSome(int fd, IoWaiter& w, const char* buf, std::size_t len, int flags = 0) {
    auto op = [=] { return sendNow(fd, buf, len, flags); };
    return WriteAwaitable<decltype(op)>{fd, w, op};
}

// Sends from *offset, which the kernel advances by the count sent.
inline auto sendfileSome(int fd, IoWaiter& w, int fileFd, off_t* offset, std::size_t len) {
    auto op = [=] { return ::sendfile(fd, fileFd, offset, len); };
    return WriteAwaitable<decltype(op)>{fd, w, op};
}

// Suspends the calling coroutine on the current loop's timer heap.
struct SleepAwaitable {
    int64_t ns;
    bool await_ready() const noexcept { return ns <= 0; }
    void await_suspend(std::coroutine_handle<> h) const {
        EventLoop::current()->addTimer(EventLoop::nowNs() + ns, h);
    }
    void await_resume() const noexcept {}
};

// Lets the rest of this round's ready connections run first. Outside an
// event loop (a benchmark driving a writer by hand) there is no round to
// wait for.
struct DeferAwaitable {
    bool await_ready() const noexcept { return EventLoop::current() == nullptr; }
    void await_suspend(std::coroutine_handle<> h) const {
        EventLoop::current()->defer(
            [](void* frame) { std::coroutine_handle<>::from_address(frame).resume(); },
            h.address());
    }
    void await_resume() const noexcept {}
};

inline SleepAwaitable sleepFor(int64_t milliseconds) {
    return {milliseconds * 1000000};
}

}  // namespace staticd

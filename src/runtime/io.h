#pragma once

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <coroutine>
#include <cstddef>

#include "runtime/event_loop.h"

namespace staticd {

// Leaf awaitables over a non-blocking socket. Each tries its system call
// first and completes in await_ready unless the call says EAGAIN, so an
// operation that the kernel can satisfy at once costs no epoll round trip.
// The result is the call's return value, or -errno; -EAGAIN after a wake-up
// means "try again" to the caller's loop.
template <class Op>
struct SocketAwaitable {
    IoWaiter& waiter;
    Op op;
    bool forWrite;
    ssize_t result = 0;

    bool await_ready() noexcept {
        result = attempt();
        return result != -EAGAIN;
    }
    void await_suspend(std::coroutine_handle<> h) noexcept {
        (forWrite ? waiter.writer : waiter.reader) = h;
    }
    ssize_t await_resume() noexcept {
        if (result == -EAGAIN) result = attempt();
        return result;
    }
    ssize_t attempt() noexcept {
        for (;;) {
            ssize_t r = op();
            if (r >= 0) return r;
            if (errno == EINTR) continue;
            return errno == EWOULDBLOCK ? -EAGAIN : -errno;
        }
    }
};

template <class Op>
SocketAwaitable<Op> makeAwaitable(IoWaiter& w, Op op, bool forWrite) {
    return SocketAwaitable<Op>{w, op, forWrite};
}

inline auto recvSome(int fd, IoWaiter& w, char* buf, std::size_t len) {
    return makeAwaitable(
        w, [=] { return ::recv(fd, buf, len, 0); }, false);
}

inline auto sendSome(int fd, IoWaiter& w, const char* buf, std::size_t len) {
    return makeAwaitable(
        w, [=] { return ::send(fd, buf, len, MSG_NOSIGNAL); }, true);
}

inline auto sendfileSome(int fd, IoWaiter& w, int fileFd, std::size_t len) {
    return makeAwaitable(
        w, [=] { return ::sendfile(fd, fileFd, nullptr, len); }, true);
}

// Waits for readability without reading.
inline auto waitReadable(int fd, IoWaiter& w) {
    return makeAwaitable(
        w,
        [=]() -> ssize_t {
            char c;
            return ::recv(fd, &c, 1, MSG_PEEK);
        },
        false);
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

inline SleepAwaitable sleepFor(int64_t milliseconds) {
    return {milliseconds * 1000000};
}

}  // namespace staticd

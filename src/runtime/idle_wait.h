#pragma once

#include <coroutine>

#include "runtime/event_loop.h"
#include "runtime/turns.h"

namespace staticd {

// Waits until an idle socket may be read again. Meanwhile the socket moves
// to the emptiest worker when its own serves clearly more
// (EventLoop::emptierPeer); the coroutine then resumes there. A move that
// cannot register the socket on either side leaves its errno in error and
// the socket marked readable, so the next read ends the connection quietly.
struct IdleWait {
    int fd;
    IoWaiter& waiter;
    Turns& turns;
    int& error;

    bool await_ready() const noexcept { return waiter.readable; }
    bool await_suspend(std::coroutine_handle<> h);
    void await_resume() const noexcept {}
};

}  // namespace staticd

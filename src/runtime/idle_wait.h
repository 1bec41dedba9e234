#pragma once

#include <coroutine>

#include "runtime/event_loop.h"
#include "runtime/turns.h"

namespace staticd {

// What of a connection waits between requests and may move to another
// worker meanwhile. Its awaiter holds one reference to it: the awaiter sits
// in the frame that every idle connection keeps.
struct IdleSocket {
    int fd;
    Turns turns;  // four bytes, in the padding after fd
    IoWaiter waiter;
};

// Waits until an idle socket may be read again. Meanwhile the socket moves
// to the emptiest worker when its own serves clearly more
// (EventLoop::emptierPeer); the coroutine then resumes there. A move that
// cannot register the socket on either side leaves its errno in the waiter's
// error and the socket marked readable, so the next read ends the
// connection quietly.
struct IdleWait {
    IdleSocket& socket;

    bool await_ready() const noexcept { return socket.waiter.readable; }
    bool await_suspend(std::coroutine_handle<> h);
    void await_resume() const noexcept {}
};

}  // namespace staticd

#include "runtime/idle_wait.h"

namespace staticd {

namespace {

// Registers the socket on loop, which then reports its readiness (and that
// of bytes that came while it was registered nowhere). Writability is
// watched afresh from the next write that would block.
bool registerOn(EventLoop& loop, IdleSocket& s) {
    s.waiter.watchingWrites = false;
    if (int err = loop.add(s.fd, &s.waiter); err != 0) {
        s.waiter.error = err;
        s.waiter.readable = true;
        return false;
    }
    return true;
}

}  // namespace

bool IdleWait::await_suspend(std::coroutine_handle<> h) {
    socket.turns.start();
    EventLoop* from = EventLoop::current();
    EventLoop* to = from->emptierPeer();
    if (to == nullptr || from->remove(socket.fd) != 0) {
        socket.waiter.reader = h;
        return true;
    }
    // Counted on the target at once, so that the next idle connection here
    // sees the move and a burst of moves stops halfway, not beyond.
    from->connectionEnded();
    to->connectionStarted();
    try {
        // From here the coroutine belongs to the target: nothing of the
        // connection is touched on this thread after the post. The callable
        // is two words, which std::function holds without an allocation.
        to->post([s = &socket, h] {
            if (registerOn(*EventLoop::current(), *s))
                s->waiter.reader = h;
            else
                h.resume();
        });
    } catch (...) {
        to->connectionEnded();
        from->connectionStarted();
        if (!registerOn(*from, socket)) return false;
        socket.waiter.reader = h;
    }
    return true;
}

}  // namespace staticd

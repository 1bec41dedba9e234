#include "runtime/idle_wait.h"

namespace staticd {

namespace {

// Registers the socket on loop, which then reports its readiness (and that
// of bytes that came while it was registered nowhere). Writability is
// watched afresh from the next write that would block.
bool registerOn(EventLoop& loop, const IdleWait& w) {
    w.waiter.watchingWrites = false;
    if (int err = loop.add(w.fd, &w.waiter); err != 0) {
        w.error = err;
        w.waiter.readable = true;
        return false;
    }
    return true;
}

}  // namespace

bool IdleWait::await_suspend(std::coroutine_handle<> h) {
    turns.start();
    EventLoop* from = EventLoop::current();
    EventLoop* to = from->emptierPeer();
    if (to == nullptr || from->remove(fd) != 0) {
        waiter.reader = h;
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
        to->post([w = this, h] {
            if (registerOn(*EventLoop::current(), *w))
                w->waiter.reader = h;
            else
                h.resume();
        });
    } catch (...) {
        to->connectionEnded();
        from->connectionStarted();
        if (!registerOn(*from, *this)) return false;
        waiter.reader = h;
    }
    return true;
}

}  // namespace staticd

#include "server/connection.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "runtime/io.h"
#include "runtime/pool.h"

namespace staticd {

namespace {
// Head buffers of idle connections, kept per worker for the next response.
thread_local KeptPieces<std::string> keptScratch;
// What a connection may send before the worker's other connections get a turn.
constexpr uint32_t turnBytes = 512 << 10;
}  // namespace

Connection::Connection(int f) : fd(f) {}

Connection::~Connection() {
    giveBuffer(in, readBufferSize);
    giveBuffer(out, outputBufferSize);
    // A connection closed after one answer gives its head buffer back too,
    // so the next connection does not grow one afresh.
    try {
        releaseScratch();
    } catch (...) {
    }
}

void Connection::releaseScratch() {
    if (scratch.capacity() == std::string().capacity()) return;
    keptScratch.keep(scratch, scratch.capacity());
    std::string().swap(scratch);
}

void Connection::releaseIdleBuffers() {
    if (in != nullptr && inPos == inEnd) {
        giveBuffer(in, readBufferSize);
        in = nullptr;
        inPos = inEnd = 0;
    }
    if (out != nullptr && outLen == 0) {
        giveBuffer(out, outputBufferSize);
        out = nullptr;
    }
    releaseScratch();
}

std::string& Connection::headScratch() {
    if (scratch.capacity() == std::string().capacity()) scratch = keptScratch.take();
    return scratch;
}

namespace {

// Registers the socket on loop, which then reports its readiness (and that
// of bytes that came while it was registered nowhere). Writability is
// watched afresh from the next write that would block. A failure leaves a
// read error, so the next read ends the connection.
bool registerOn(EventLoop& loop, Connection& c) {
    c.waiter.watchingWrites = false;
    if (int err = loop.add(c.fd, &c.waiter); err != 0) {
        c.readError = err;
        c.waiter.readable = true;
        return false;
    }
    return true;
}

}  // namespace

bool Connection::IdleWait::await_suspend(std::coroutine_handle<> h) {
    c.startTurn();
    EventLoop* from = EventLoop::current();
    EventLoop* to = from->emptierPeer();
    if (to == nullptr || from->remove(c.fd) != 0) {
        c.waiter.reader = h;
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
        to->post([&conn = c, h] {
            if (registerOn(*EventLoop::current(), conn))
                conn.waiter.reader = h;
            else
                h.resume();
        });
    } catch (...) {
        to->connectionEnded();
        from->connectionStarted();
        if (!registerOn(*from, c)) return false;
        c.waiter.reader = h;
    }
    return true;
}

void Connection::compact() {
    if (in == nullptr || inPos == 0) return;
    std::memmove(in, in + inPos, inEnd - inPos);
    inEnd -= inPos;
    inPos = 0;
}

Task<std::size_t> Connection::fill() {
    return attemptUntilReadable<std::size_t>(waiter, [this] {
        std::optional<std::size_t> got = fillNow();
        if (!got) startTurn();
        return got;
    });
}

std::optional<std::size_t> Connection::fillNow() {
    // A connection that waits for its next request holds no read buffer.
    if (in == nullptr && !waiter.readable && !inputEnded && readError == 0 && allowance > 0)
        return std::nullopt;
    if (in == nullptr) in = takeBuffer(readBufferSize);
    if (inPos == inEnd) {
        inPos = inEnd = 0;
    } else if (inPos > 0 && inEnd == readBufferSize) {
        std::memmove(in, in + inPos, inEnd - inPos);
        inEnd -= inPos;
        inPos = 0;
    }
    if (inputEnded || readError != 0) return 0;
    if (allowance <= 0) {
        inputEnded = true;
        return 0;
    }
    std::size_t room = readBufferSize - inEnd;
    if (room == 0) return 0;
    if (static_cast<int64_t>(room) > allowance) room = static_cast<std::size_t>(allowance);
    // Drained by an earlier read, the socket has nothing until its next edge.
    if (!waiter.readable) return std::nullopt;
    ssize_t n = RecvAwaitable{fd, waiter, in + inEnd, room}.attempt();
    if (n == -EAGAIN) return std::nullopt;
    if (n < 0) {
        readError = static_cast<int>(-n);
        return 0;
    }
    if (n == 0) {
        inputEnded = true;
        return 0;
    }
    inEnd += static_cast<std::size_t>(n);
    allowance -= n;
    return static_cast<std::size_t>(n);
}

// Most sends are taken whole at once: that case needs no coroutine.
Task<bool> Connection::sendAll(std::string_view bytes, int flags) {
    if (bytes.empty() || writeFailed) return Task<bool>::ready(!writeFailed);
    if (sentSinceTurn >= turnBytes) return sendAfterTurn(bytes, flags);
    ssize_t n =
        retryEintr([&] { return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | flags); });
    if (n > 0) sentSinceTurn += static_cast<uint32_t>(std::min<ssize_t>(n, turnBytes));
    if (n == static_cast<ssize_t>(bytes.size())) return Task<bool>::ready(true);
    if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
    if (n > 0 || n == -EAGAIN) return sendRest(bytes, flags);
    writeFailed = true;
    return Task<bool>::ready(false);
}

Task<bool> Connection::sendRest(std::string_view bytes, int flags) {
    while (!bytes.empty() && !writeFailed) {
        ssize_t n = co_await sendSome(fd, waiter, bytes.data(), bytes.size(), flags);
        if (n == -EAGAIN) continue;
        if (n <= 0) {
            writeFailed = true;
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    co_return !writeFailed;
}

Task<bool> Connection::sendAfterTurn(std::string_view bytes, int flags) {
    co_await giveTurn();
    co_return co_await sendAll(bytes, flags);
}

namespace {

// Whether the worker's current round has run long enough that a connection
// with more to do should let the others go first.
bool roundRunsLong() {
    constexpr int64_t longRoundNs = 1000000;
    const EventLoop* loop = EventLoop::current();
    return loop != nullptr && EventLoop::nowNs() - loop->roundStartNs() > longRoundNs;
}

}  // namespace

Task<bool> Connection::flush() {
    constexpr uint8_t turnEvery = 32;
    if (outLen > 0 && !writeFailed &&
        (buffered() == 0 || ++answersWithoutTurn == turnEvery || roundRunsLong()))
        co_await giveTurn();
    if (outLen > 0 && !writeFailed) co_await sendAll({out, outLen});
    outLen = 0;
    co_return !writeFailed;
}

// Bytes that fit the output buffer are copied without a coroutine.
Task<bool> Connection::write(std::string_view bytes) {
    if (writeFailed) return Task<bool>::ready(false);
    if (out == nullptr) out = takeBuffer(outputBufferSize);
    if (bytes.size() <= outputBufferSize - outLen) {
        std::memcpy(out + outLen, bytes.data(), bytes.size());
        outLen += bytes.size();
        return Task<bool>::ready(true);
    }
    return writeThrough(bytes);
}

Task<bool> Connection::writeThrough(std::string_view bytes) {
    while (bytes.size() > outputBufferSize - outLen) {
        if (outLen == 0) {
            co_return co_await sendAll(bytes);
        }
        std::size_t n = outputBufferSize - outLen;
        std::memcpy(out + outLen, bytes.data(), n);
        outLen += n;
        bytes.remove_prefix(n);
        // More of this response follows at once: the full buffer waits in
        // the kernel for it, so the two leave in shared segments.
        bool sent = co_await sendAll({out, outLen}, MSG_MORE);
        outLen = 0;
        if (!sent) co_return false;
    }
    std::memcpy(out + outLen, bytes.data(), bytes.size());
    outLen += bytes.size();
    co_return true;
}

Task<int64_t> Connection::sendFile(int fileFd, int64_t offset, int64_t count) {
    int64_t sent = 0;
    sendfileUnsupported = false;
    // The head waits for the file's first bytes, so they share segments.
    if (outLen > 0 && !writeFailed) co_await sendAll({out, outLen}, MSG_MORE);
    outLen = 0;
    if (writeFailed) co_return 0;
    // Each call offers the whole rest, so a piece is as large as the socket
    // takes. Once a turn's worth has gone, the rest of this round's ready
    // connections go first: one large body cannot hold the worker, and the
    // peers of a worker's connections are fed in turn.
    auto position = static_cast<off_t>(offset);
    while (sent < count && !writeFailed) {
        if (sentSinceTurn >= turnBytes) co_await giveTurn();
        const auto want = static_cast<std::size_t>(count - sent);
        ssize_t n = co_await sendfileSome(fd, waiter, fileFd, &position, want);
        if (n == -EAGAIN) continue;
        if (n == -EINVAL || n == -ENOSYS) {
            sendfileUnsupported = true;
            break;
        }
        if (n < 0) {
            // A failed read of the file ends the body short; a failed
            // socket write ends the connection.
            if (n != -EIO) writeFailed = true;
            break;
        }
        if (n == 0) break;  // the file ended early
        sent += n;
        sentSinceTurn += static_cast<uint32_t>(std::min<ssize_t>(n, turnBytes));
    }
    co_return sent;
}

}  // namespace staticd

#include "server/connection.h"

#include <algorithm>
#include <cstring>

#include "base/kept_pieces.h"

namespace staticd {

namespace {
// Head buffers of idle connections, kept per worker for the next response.
thread_local KeptPieces<std::string> keptScratch;
}  // namespace

// What is left unread or unsent ends with the connection. Its head buffer
// goes back too, so the next connection does not grow one afresh.
Connection::~Connection() {
    inPos_ = inEnd_;
    outLen_ = 0;
    releaseIdleBuffers();
}

void Connection::releaseIdleBuffers() noexcept {
    if (inPos_ == inEnd_) {
        giveBuffer(in_, readBufferSize);
        in_ = nullptr;
        inPos_ = inEnd_ = 0;
    }
    if (outLen_ == 0) {
        giveBuffer(out_, outputBufferSize);
        out_ = nullptr;
    }
    if (scratch_.capacity() == std::string().capacity()) return;
    keptScratch.keep(scratch_, scratch_.capacity());
    std::string().swap(scratch_);
}

std::string& Connection::headScratch() {
    if (scratch_.capacity() == std::string().capacity()) scratch_ = keptScratch.take();
    return scratch_;
}

// A fill that finds bytes at once costs no coroutine frame.
Task<std::size_t> Connection::fill() {
    if (auto got = fillNow()) return Task<std::size_t>::ready(*got);
    return fillLater();
}

// Waiting for input lets the worker's others run: the turn starts afresh.
Task<std::size_t> Connection::fillLater() {
    for (;;) {
        socket_.turns.start();
        co_await ReadableAwaitable{socket_.waiter};
        if (auto got = fillNow()) co_return *got;
    }
}

std::optional<std::size_t> Connection::fillNow() {
    if (inPos_ == inEnd_ || inEnd_ == readBufferSize) {
        if (inPos_ != inEnd_) std::memmove(in_, in_ + inPos_, inEnd_ - inPos_);
        inEnd_ -= inPos_;
        inPos_ = 0;
    }
    if (allowance_ <= 0) inputEnded_ = true;
    if (inputEnded_ || socket_.waiter.error != 0) return 0;
    const auto room = static_cast<std::size_t>(
        std::min(static_cast<int64_t>(readBufferSize - inEnd_), allowance_));
    if (room == 0) return 0;
    // Drained by an earlier read, the socket has nothing until its next edge.
    if (!socket_.waiter.readable) return std::nullopt;
    // Taken only here: a connection that waits for its next request holds no
    // read buffer.
    if (in_ == nullptr) in_ = takeBuffer(readBufferSize);
    ssize_t n = recvSome(socket_.fd, socket_.waiter, in_ + inEnd_, room);
    if (n == -EAGAIN) return std::nullopt;
    if (n < 0) {
        socket_.waiter.error = static_cast<int>(-n);
        return 0;
    }
    if (n == 0) {
        inputEnded_ = true;
        return 0;
    }
    inEnd_ += static_cast<std::size_t>(n);
    allowance_ -= n;
    return static_cast<std::size_t>(n);
}

// Most sends are taken whole at once: that case needs no coroutine.
Task<void> Connection::sendAll(std::string_view bytes, int flags) {
    if (bytes.empty() || writeFailed_) return {};
    if (socket_.turns.sendMustWait()) return sendLater(bytes, flags, true);
    ssize_t n = retryEintr([&] { return sendNow(socket_.fd, bytes.data(), bytes.size(), flags); });
    if (n > 0) socket_.turns.countSent(static_cast<std::size_t>(n));
    if (n == static_cast<ssize_t>(bytes.size())) return {};
    if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
    if (n > 0 || n == -EAGAIN) return sendLater(bytes, flags, false);
    writeFailed_ = true;
    return {};
}

Task<void> Connection::sendLater(std::string_view bytes, int flags, bool turnFirst) {
    if (turnFirst) co_await socket_.turns.give();
    while (!bytes.empty()) {
        ssize_t n =
            co_await sendSome(socket_.fd, socket_.waiter, bytes.data(), bytes.size(), flags);
        if (n == -EAGAIN) continue;
        if (n <= 0) {
            writeFailed_ = true;
            break;
        }
        socket_.turns.countSent(static_cast<std::size_t>(n));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

Flush Connection::flush() {
    const std::string_view bytes{out_, outLen_};
    // The bytes stay in the buffer until sent: nothing writes there before
    // the flush has been awaited.
    outLen_ = 0;
    if (!bytes.empty() && !writeFailed_ && socket_.turns.answerMustWait(buffered() > 0)) {
        // Outside an event loop (a benchmark driving a writer by hand) there
        // is no round to wait for. Within one, the answer waits even when
        // nothing else seems to: a connection served inside the accept loop
        // cannot see those still queued, and answering at once would let
        // their clients come back before the worker polls again, so the
        // connections waiting for their requests would wait for as long.
        if (EventLoop::current() != nullptr) {
            socket_.turns.start();
            return Flush(*this, bytes);
        }
    }
    return sendAll(bytes);
}

void Flush::send(void* flush) {
    Flush& f = *static_cast<Flush*>(flush);
    f.sending_ = std::exchange(f.waiting_, nullptr)->sendAll(f.bytes_);
    if (f.sending_.await_ready() || !f.sending_.await_suspend(f.caller_)) f.caller_.resume();
}

std::span<char> Connection::outputRoom() {
    if (writeFailed_) return {};
    if (out_ == nullptr) out_ = takeBuffer(outputBufferSize);
    return {out_ + outLen_, outputBufferSize - outLen_};
}

// Bytes that fit the output buffer are copied without a coroutine.
Task<void> Connection::write(std::string_view bytes) {
    const std::span<char> room = outputRoom();
    if (writeFailed_) return {};
    if (bytes.size() > room.size()) return writeThrough(bytes);
    std::memcpy(room.data(), bytes.data(), bytes.size());
    outLen_ += bytes.size();
    return {};
}

Task<void> Connection::writeThrough(std::string_view bytes) {
    if (outLen_ > 0) {
        const std::size_t n = outputBufferSize - outLen_;
        std::memcpy(out_ + outLen_, bytes.data(), n);
        bytes.remove_prefix(n);
        // More of this response follows at once: the full buffer waits in
        // the kernel for it, so the two leave in shared segments.
        co_await sendAll({out_, outputBufferSize}, MSG_MORE);
        outLen_ = 0;
    }
    // A rest larger than the buffer goes straight to the socket.
    if (bytes.size() > outputBufferSize)
        co_await sendAll(bytes);
    else
        co_await write(bytes);
}

// A body the socket takes whole, in one call, needs no coroutine; after any
// other first call the loop goes on from what it sent, and meets a failure
// again itself.
Task<int64_t> Connection::sendFile(int fileFd, int64_t offset, int64_t count) {
    sendfileUnsupported_ = false;
    // The head waits for the file's first bytes, so they share segments.
    Task<void> head = sendAll({out_, outLen_}, MSG_MORE);
    outLen_ = 0;
    ssize_t n = 0;
    if (head.await_ready() && !writeFailed_ && count > 0 && !socket_.turns.sendMustWait()) {
        auto position = static_cast<off_t>(offset);
        const std::size_t want = socket_.turns.piece(static_cast<std::size_t>(count));
        n = std::max<ssize_t>(
            retryEintr([&] { return ::sendfile(socket_.fd, fileFd, &position, want); }), 0);
        socket_.turns.countSent(static_cast<std::size_t>(n));
        if (n == count) return Task<int64_t>::ready(count);
    }
    return sendFileLater(std::move(head), fileFd, offset, count, n);
}

Task<int64_t> Connection::sendFileLater(Task<void> head, int fileFd, int64_t offset, int64_t count,
                                        int64_t sent) {
    co_await head;
    // Once a turn's worth has gone, the rest of this round's ready
    // connections go first: one large body cannot hold the worker, and the
    // peers of a worker's connections are fed in turn.
    auto position = static_cast<off_t>(offset + sent);
    while (sent < count && !writeFailed_) {
        if (socket_.turns.sendMustWait()) co_await socket_.turns.give();
        const std::size_t want = socket_.turns.piece(static_cast<std::size_t>(count - sent));
        ssize_t n = co_await sendfileSome(socket_.fd, socket_.waiter, fileFd, &position, want);
        if (n == -EAGAIN) continue;
        if (n == -EINVAL || n == -ENOSYS) {
            sendfileUnsupported_ = true;
            break;
        }
        if (n < 0) {
            // A failed read of the file ends the body short; a failed
            // socket write ends the connection.
            if (n != -EIO) writeFailed_ = true;
            break;
        }
        if (n == 0) break;  // the file ended early
        sent += n;
        socket_.turns.countSent(static_cast<std::size_t>(n));
    }
    co_return sent;
}

}  // namespace staticd

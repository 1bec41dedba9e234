#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/event_loop.h"
#include "runtime/idle_wait.h"
#include "runtime/io.h"
#include "runtime/task.h"
#include "runtime/turns.h"

namespace staticd {

inline constexpr std::size_t readBufferSize = 4096;
inline constexpr std::size_t outputBufferSize = 4096;
inline constexpr int64_t headAllowance = 1048576 + 4096;

class Connection;

// What a flush awaits. An answer that waits for the round's end keeps its
// bytes in the output buffer and waits in its caller's frame: a coroutine is
// made only when the socket does not take the bytes at once.
class [[nodiscard]] Flush {
  public:
    Flush(Task<void> sending) : sending_(std::move(sending)) {}
    Flush(Connection& c, std::string_view bytes) : waiting_(&c), bytes_(bytes) {}

    bool await_ready() const noexcept { return waiting_ == nullptr && sending_.await_ready(); }
    bool await_suspend(std::coroutine_handle<> h) {
        if (waiting_ == nullptr) return sending_.await_suspend(h);
        caller_ = h;
        EventLoop::current()->defer(send, this);
        return true;
    }
    void await_resume() { sending_.await_resume(); }

  private:
    static void send(void* flush);

    Connection* waiting_ = nullptr;  // until the round's end
    std::string_view bytes_;
    std::coroutine_handle<> caller_;
    Task<void> sending_;
};

// The per-connection socket state shared by the request reader, the body
// readers and the response writer: the 4096-byte read buffer in front of the
// socket with the head allowance, and the 4096-byte output buffer.
class Connection {
  public:
    explicit Connection(int fd) : socket_{fd, {}, {}} {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Registers the socket on the current worker; returns an errno on failure.
    int watch() { return EventLoop::current()->add(socket_.fd, &socket_.waiter); }

    // Read side.
    std::size_t buffered() const { return inEnd_ - inPos_; }
    // The unread bytes, valid until the next fill.
    std::string_view view() const { return {in_ + inPos_, inEnd_ - inPos_}; }
    void consume(std::size_t n) { inPos_ += n; }
    // Reads once from the socket into the free end of the read buffer (moving
    // unread bytes to its front once they reach its end), within the
    // allowance. Returns the count, or 0 at end of input or on a failure
    // (then readError is set).
    Task<std::size_t> fill();
    // Starts reading a head (headAllowance) or a body (INT64_MAX): what may
    // still be taken from the socket, with the end of input forgotten.
    void allowInput(int64_t allowance) {
        allowance_ = allowance;
        inputEnded_ = false;
    }
    int64_t allowance() const { return allowance_; }
    int readError() const { return socket_.waiter.error; }
    // Whether input may be at hand: bytes buffered, or a socket not known
    // to be drained.
    bool mayHaveInput() const { return buffered() > 0 || socket_.waiter.readable; }
    // Gives the buffers back to the pool while nothing is buffered.
    void releaseIdleBuffers() noexcept;
    // Waits, holding nothing but itself, until the next request's bytes may
    // be read; meanwhile the connection may move to an emptier worker.
    IdleWait waitIdle() { return IdleWait{socket_}; }

    // Write side.
    bool writeFailed() const { return writeFailed_; }
    // The free end of the output buffer (none once a write failed);
    // commitOutput then counts the bytes written there.
    std::span<char> outputRoom();
    void commitOutput(std::size_t n) { outLen_ += n; }
    // Appends to the output buffer, sending when it is full; large writes
    // to an empty buffer go straight to the socket.
    // A failed write is recorded: see writeFailed.
    Task<void> write(std::string_view bytes);
    // Sends what the output buffer holds, when Turns says it may.
    Flush flush();
    // Sends bytes directly, bypassing the buffer (which must be empty),
    // taking turns after each turn's worth.
    Task<void> sendAll(std::string_view bytes, int flags = 0);
    // sendfile of up to count bytes from offset in the file; returns the
    // bytes sent (short at end of file or on failure).
    Task<int64_t> sendFile(int fileFd, int64_t offset, int64_t count);
    bool sendfileUnsupported() const { return sendfileUnsupported_; }
    // Where a response head is laid out. Its storage goes back to a
    // per-worker pool while the connection is idle.
    std::string& headScratch();

    // When this connection lets the worker's others run.
    Turns& turns() { return socket_.turns; }

  private:
    // fill without waiting: nullopt when the socket must be waited for first.
    std::optional<std::size_t> fillNow();
    Task<std::size_t> fillLater();
    // The parts of write and sendAll that may have to wait; a send may first
    // let the worker's others run.
    Task<void> writeThrough(std::string_view bytes);
    Task<void> sendLater(std::string_view bytes, int flags, bool turnFirst);
    // The rest of a sendFile, sent bytes of which have gone.
    Task<int64_t> sendFileLater(Task<void> head, int fileFd, int64_t offset, int64_t count,
                                int64_t sent);

    // The socket, its readiness and its turns: what waits between requests.
    IdleSocket socket_;

    // Read side. Unread bytes are in_[inPos_, inEnd_).
    char* in_ = nullptr;
    std::size_t inPos_ = 0;
    std::size_t inEnd_ = 0;
    int64_t allowance_ = INT64_MAX;
    // The flags of both sides sit together: this class is most of what an
    // idle connection's frame holds.
    bool inputEnded_ = false;           // end of input, or the allowance ran out
    bool writeFailed_ = false;          // a socket write failed
    bool sendfileUnsupported_ = false;  // the last sendFile met a file it cannot read

    // Write side.
    char* out_ = nullptr;
    std::size_t outLen_ = 0;
    std::string scratch_;
};

}  // namespace staticd

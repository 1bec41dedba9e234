#pragma once

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/event_loop.h"
#include "runtime/io.h"
#include "runtime/task.h"

namespace staticd {

inline constexpr std::size_t readBufferSize = 4096;
inline constexpr std::size_t outputBufferSize = 4096;
inline constexpr int64_t headAllowance = 1048576 + 4096;

// The per-connection socket state shared by the request reader, the body
// readers and the response writer: the 4096-byte read buffer in front of the
// socket with the head allowance, and the 4096-byte output buffer.
struct Connection {
    explicit Connection(int fd);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int fd;
    // Bytes sent since the connection last let the worker's others run (it
    // sits in the padding after fd).
    uint32_t sentSinceTurn = 0;
    IoWaiter waiter;
    std::string remoteAddress;

    // Read side. Unread bytes are in[inPos, inEnd).
    char* in = nullptr;
    std::size_t inPos = 0;
    std::size_t inEnd = 0;
    int64_t allowance = INT64_MAX;
    // The flags of both sides sit together: this struct is most of what an
    // idle connection's frame holds.
    bool inputEnded = false;           // end of input, or the allowance ran out
    bool writeFailed = false;          // a socket write failed
    bool sendfileUnsupported = false;  // the last sendFile met a file it cannot read
    uint8_t answersWithoutTurn = 0;    // answers since the connection last let others run
    int readError = 0;                 // errno of a failed socket read

    std::size_t buffered() const { return inEnd - inPos; }
    std::string_view bufferedView() const { return {in + inPos, inEnd - inPos}; }
    void consume(std::size_t n) { inPos += n; }
    // Reads once from the socket into the free end of the read buffer (moving
    // unread bytes to its front first), within the allowance. Returns the
    // count, or 0 at end of input or on a failure (then readError is set).
    Task<std::size_t> fill();
    // fill without waiting: nullopt when the socket must be waited for first.
    std::optional<std::size_t> fillNow();
    // Moves unread bytes to the front of the read buffer.
    void compact();
    // Gives the buffers back to the pool while nothing is buffered.
    void releaseIdleBuffers();
    // Waits, holding nothing but itself, until the next request's bytes may
    // be read. Meanwhile the connection moves to the emptiest worker when
    // its own serves clearly more (EventLoop::emptierPeer); the coroutine
    // then resumes there. A move that cannot register the socket on either
    // side leaves a read error, which ends the connection quietly.
    struct IdleWait {
        Connection& c;
        bool await_ready() const noexcept { return c.waiter.readable; }
        bool await_suspend(std::coroutine_handle<> h);
        void await_resume() const noexcept {}
    };
    IdleWait waitIdle() { return IdleWait{*this}; }

    // Write side.
    char* out = nullptr;
    std::size_t outLen = 0;
    // Where a response head is laid out. Its storage goes back to a
    // per-worker pool while the connection is idle.
    std::string scratch;
    std::string& headScratch();
    void releaseScratch();

    // Appends to the output buffer, sending when it is full; large writes
    // to an empty buffer go straight to the socket.
    Task<bool> write(std::string_view bytes);
    // Sends what the output buffer holds. The answers of a round leave at its
    // end; one whose connection has the next request buffered leaves at once,
    // but every 32nd, and any once the round has run for 1 ms, waits for the
    // round's end too, so that a client that pipelines without pause takes
    // turns with the worker's other connections, however costly its requests.
    Task<bool> flush();
    // Sends bytes directly, bypassing the buffer (which must be empty). Once
    // 512 KiB went out since the connection's last turn, it first waits for
    // the round's end: a long body takes turns too.
    Task<bool> sendAll(std::string_view bytes, int flags = 0);
    // Waits for the end of the round, letting the worker's others run.
    DeferAwaitable giveTurn() {
        startTurn();
        return {};
    }
    // A connection that waits for input has let the others run as well.
    void startTurn() {
        answersWithoutTurn = 0;
        sentSinceTurn = 0;
    }
    Task<bool> sendAfterTurn(std::string_view bytes, int flags);
    // The parts of write and sendAll that may have to wait.
    Task<bool> writeThrough(std::string_view bytes);
    Task<bool> sendRest(std::string_view bytes, int flags);
    // sendfile of up to count bytes from offset in the file; returns the
    // bytes sent (short at end of file or on failure).
    Task<int64_t> sendFile(int fileFd, int64_t offset, int64_t count);
};

}  // namespace staticd

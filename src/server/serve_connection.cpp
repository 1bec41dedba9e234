#include "server/serve_connection.h"

#include <execinfo.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "base/kept_pieces.h"
#include "base/logger.h"
#include "runtime/event_loop.h"
#include "runtime/head_memory.h"
#include "runtime/io.h"
#include "server/connection.h"
#include "server/http_request.h"
#include "server/request_body.h"
#include "server/request_handler.h"
#include "server/request_parser.h"
#include "server/response_writer.h"

namespace staticd {

namespace {

constexpr int64_t closeWaitMs = 500;
constexpr std::size_t maxStackDump = 65536;

// The log line of a handler's fault in flight: the peer, the fault, a line
// feed and the worker's call stack.
std::string panicLine(const SocketAddress& peer) {
    std::string out = "http: panic serving " + socketAddressText(peer) + ": ";
    try {
        throw;
    } catch (const std::exception& e) {
        out += e.what();
    } catch (...) {
        out += "unknown exception";
    }
    out += '\n';
    const std::size_t limit = out.size() + maxStackDump;
    void* frames[128];
    int n = ::backtrace(frames, 128);
    char** names = ::backtrace_symbols(frames, n);
    for (int i = 0; i < n; ++i)
        out.append(names != nullptr ? names[i] : "?").append("\n");
    ::free(names);
    out.resize(std::min(out.size(), limit));
    return out;
}

// How far reading a head came. It waits for more input, or, once the head
// outgrows the read buffer, for a share of the head budget.
enum class Received { request, silent, badRequest, tooLarge, needInput, needBudget };

// The answer to a head refused before any handler: its status text is also
// its body.
std::string refusal(Received got, std::optional<std::string_view> reason) {
    std::string status =
        got == Received::tooLarge ? "431 Request Header Fields Too Large" : "400 Bad Request";
    if (reason) status.append(": ").append(*reason);
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + status;
}

// The storage of one request being read and served. It is taken from a
// per-worker pool for a burst of requests and given back when the connection
// goes idle, so waiting connections hold none of it while its small arena
// block and strings stay ready for the next request on this worker.
struct RequestState {
    HttpRequest req;
    HeadParser parser;
    ResponseHeaders answerHeaders;
    // Held from the moment the head outgrows the read buffer until the
    // request is answered or the connection goes idle: its fields live that
    // long.
    HeadShare share{headAllowance};

    RequestState() { ready(); }
    // Readies the state for the next head: the record is cleared, and what
    // a large head made grow is given back, then its share of the budget.
    // A state is always handed out ready, so each request is cleared once.
    void ready() {
        parser.start(req);
        answerHeaders.clear();
        share.release();
    }
};

Received outcome(const Connection& c, const RequestState& s, HeadParser::Status st) {
    if (st == HeadParser::Status::done) return Received::request;
    if (c.allowance() <= 0) return Received::tooLarge;
    if (c.readError() != 0) return Received::silent;
    if (s.parser.failure() == ParseFailure::endOfInput) return Received::silent;
    return Received::badRequest;
}

// Feeds the head to the parser one line at a time, straight from the read
// buffer, as far as the bytes at hand go; a line longer than the buffer is
// handed over in pieces.
Received feedHead(Connection& c, RequestState& s) {
    for (auto lf = c.view().find('\n'); lf != std::string_view::npos; lf = c.view().find('\n')) {
        HeadParser::Status st = s.parser.feedLine(c.view().substr(0, lf));
        c.consume(lf + 1);
        if (st != HeadParser::Status::needMore) return outcome(c, s, st);
    }
    // Before anything is kept beyond the read buffer, or read into it once
    // a head has filled it.
    if (!s.share.held() && headAllowance - c.allowance() >= int64_t{readBufferSize})
        return Received::needBudget;
    if (c.buffered() == readBufferSize) {
        s.parser.feedPart(c.view());
        c.consume(readBufferSize);
    }
    return Received::needInput;
}

// At the end of input, or of the allowance, the bytes left end the head.
Received endHead(Connection& c, RequestState& s) {
    if (c.readError() != 0 && c.allowance() > 0) return Received::silent;
    HeadParser::Status st = s.parser.feedEnd(c.view());
    c.consume(c.buffered());
    return outcome(c, s, st);
}

// A kept state holds the first blocks of the request's and the answer's
// header maps as well.
thread_local KeptPieces<std::unique_ptr<RequestState>> keptStates(3);

// A state taken ready from the worker's pool and put back ready.
struct PooledRequestState {
    std::unique_ptr<RequestState> state = keptStates.take();
    PooledRequestState() {
        if (!state) state = std::make_unique<RequestState>();
    }
    ~PooledRequestState() {
        // Each string a ready state keeps is small, so the record counts as
        // its own size.
        state->ready();
        keptStates.keep(state, sizeof(RequestState));
    }
};

// Serves requests for as long as input is at hand: bytes already buffered or
// a socket not known to be drained. The request state lives in this frame
// only, so a connection that waits for its next request holds none of it.
Task<AfterAnswer> serveRequests(Connection& c, const SocketAddress& remoteAddress,
                                RequestHandler& handler, bool& lastWasPost) {
    PooledRequestState pooled;
    RequestState& state = *pooled.state;
    HttpRequest& req = state.req;
    req.remoteAddress = remoteAddress;

    for (;;) {
        c.allowInput(headAllowance);
        if (lastWasPost) {
            // Old clients may follow a POST body with a stray line end.
            // No co_await on the right of && in this loop's condition: g++ 12
            // (12.2) runs an await in a while, for or do-while condition even
            // when the left operand of && or || already decides (one in an if
            // condition is short-circuited correctly), which would wait here
            // for input that is already buffered.
            while (c.buffered() < 4) {
                if (co_await c.fill() == 0) break;
            }
            std::string_view b = c.view().substr(0, 4);
            c.consume(std::min(b.find_first_not_of("\r\n"), b.size()));
        }
        Received got;
        for (;;) {
            got = feedHead(c, state);
            if (got == Received::needBudget) {
                co_await state.share.take();
            } else if (got != Received::needInput) {
                break;
            } else if (co_await c.fill() == 0) {
                got = endHead(c, state);
                break;
            }
        }
        if (got == Received::silent) co_return AfterAnswer::close;
        std::optional<std::string_view> reason;
        if (got == Received::request) reason = checkRequest(req);
        if (got != Received::request || reason) {
            co_await c.sendAll(refusal(got, reason));
            co_return got == Received::tooLarge ? AfterAnswer::closeAfterWait : AfterAnswer::close;
        }
        lastWasPost = req.method == "POST";
        c.allowInput(INT64_MAX);

        RequestBody body(c, req);
        ResponseWriter w(c, req, state.answerHeaders);
        if (req.expectationFailed) {
            w.headers().set("Connection", "close");
            w.writeStatus(417);
            co_await w.finishResponse();
            co_return AfterAnswer::close;
        }

        try {
            co_await handler.serveRequest(w, req);
        } catch (...) {
            logLine(panicLine(remoteAddress));
            co_return AfterAnswer::close;
        }
        co_await w.finishResponse();
        if (const AfterAnswer after = w.afterAnswer(); after != AfterAnswer::keepOpen)
            co_return after;
        c.releaseIdleBuffers();
        if (!c.mayHaveInput()) co_return AfterAnswer::keepOpen;
        state.ready();
    }
}

}  // namespace

Task<void> serveConnection(int fd, SocketAddress remoteAddress, RequestHandler& handler) {
    Connection c(fd);
    if (c.watch() == 0) {
        EventLoop::current()->connectionStarted();
        // A flag, not the method text: this frame is what an idle connection
        // holds.
        bool lastWasPost = false;
        AfterAnswer after;
        for (;;) {
            after = co_await serveRequests(c, remoteAddress, handler, lastWasPost);
            if (after != AfterAnswer::keepOpen) break;
            // Between requests only the connection itself waits: no buffers
            // and no request state.
            co_await c.waitIdle();
        }
        co_await c.flush();
        if (after == AfterAnswer::closeAfterWait) {
            ::shutdown(fd, SHUT_WR);
            co_await sleepFor(closeWaitMs);
        }
        EventLoop::current()->connectionEnded();
    }
    // Not the C library's close, a thread cancellation point (see
    // runtime/io.h).
    ::syscall(SYS_close, fd);
}

}  // namespace staticd

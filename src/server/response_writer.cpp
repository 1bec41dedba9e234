#include "server/response_writer.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include "base/byte_set.h"
#include "base/http_date.h"
#include "base/kept_pieces.h"
#include "base/logger.h"
#include "base/system_call.h"
#include "base/text.h"
#include "server/connection.h"
#include "server/http_request.h"
#include "server/request_body.h"
#include "server/status_text.h"

namespace staticd {

namespace {

// "Name: value" and CR LF at p, for a value known to hold no CR or LF;
// returns the end.
char* putLine(char* p, std::string_view name, std::string_view value) {
    std::memcpy(p, name.data(), name.size());
    p += name.size();
    *p++ = ':';
    *p++ = ' ';
    std::memcpy(p, value.data(), value.size());
    p += value.size();
    *p++ = '\r';
    *p++ = '\n';
    return p;
}

// A value from outside reaches the wire trimmed of blanks, CRs and LFs, and
// with the CRs and LFs inside it turned into spaces. Inlined into the head's line
// loop, where a call per line is a large share of what the line costs.
[[gnu::always_inline]] inline char* putScreenedLine(char* p, std::string_view name,
                                                    std::string_view value) {
    char* end = putLine(p, name, value);
    // CR and LF are bytes below 0x0E.
    if (anyByteFlagged(value, [](std::uint64_t w) { return (w - 0x0E * byteOnes) & ~w; }))
        std::replace_if(
            end - 2 - value.size(), end - 2, [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return end;
}

// Whether the framing leaves a handler's field out of the head.
bool leftOut(const Framing& f, std::string_view key) {
    if (f.trailers && key.starts_with("Trailer:")) return true;
    switch (key.size()) {
        case 10:
            return f.dropConnection && key == "Connection";
        case 12:
            return f.dropContentType && key == "Content-Type";
        case 14:
            return f.dropContentLength && key == "Content-Length";
        case 17:
            return f.dropTransferEncoding && key == "Transfer-Encoding";
    }
    return false;
}

}  // namespace

ResponseWriter::ResponseWriter(Connection& connection, HttpRequest& request,
                               ResponseHeaders& headers)
    : conn_(connection), req_(request), headers_(headers) {}

ResponseWriter::~ResponseWriter() {
    giveBuffer(bodyBuffer_, bodyBufferSize);
}

ResponseHeaders& ResponseWriter::headers() {
    // Once the status is set the head is fixed: later changes go to a copy
    // that never reaches the wire (trailers are read from it, though).
    if (!statusSet_) return headers_;
    if (!late_) late_ = headers_;
    return *late_;
}

void ResponseWriter::writeStatus(int code) {
    if (std::exchange(statusSet_, true)) return;
    status_ = code;
    if (const std::string_view cl = headers_.get("Content-Length"); !cl.empty()) {
        auto v = parseInt64(cl, 10);
        if (v && *v >= 0) {
            declaredLength_ = *v;
        } else {
            logLine("http: invalid Content-Length of " + quote(cl));
            headers_.del("Content-Length");
        }
    }
}

void ResponseWriter::writeStatus(int code, int64_t length) {
    char text[24];
    headers().set("Content-Length",
                  std::string_view(text, std::to_chars(text, text + sizeof text, length).ptr));
    if (std::exchange(statusSet_, true)) return;
    status_ = code;
    declaredLength_ = length;
}

void ResponseWriter::markRequestTooLarge() {
    requestTooLarge_ = true;
    // A head already out was framed without it: the connection still ends.
    if (headWritten_) framing_.closeAfterReply = true;
    if (!statusSet_) headers().set("Connection", "close");
}

// Bytes that fit the body buffer are taken without a coroutine.
Task<Result<std::size_t>> ResponseWriter::writeBody(std::string_view bytes) {
    using Done = Task<Result<std::size_t>>;
    if (!statusSet_) writeStatus(200);
    if (bytes.empty()) return Done::ready(0);
    if (!statusAllowsBody(status_))
        return Done::ready(
            fail("http: request method or response status code does not allow body"));
    bytesWritten_ += static_cast<int64_t>(bytes.size());
    if (declaredLength_ >= 0 && bytesWritten_ > declaredLength_)
        return Done::ready(fail("http: wrote more than the declared Content-Length"));
    if (conn_.writeFailed()) return Done::ready(fail("write failed", EPIPE));
    if (bodyBuffer_ == nullptr) bodyBuffer_ = takeBuffer(bodyBufferSize);
    if (!bodyFits(bytes.size())) return writeBodyThrough(bytes);
    buffer(bytes);
    return Done::ready(bytes.size());
}

// The buffer is topped up and passed on while more is left than it holds; a
// piece that finds it empty and does not fit is passed on as it is.
Task<Result<std::size_t>> ResponseWriter::writeBodyThrough(std::string_view bytes) {
    const std::size_t total = bytes.size();
    for (std::size_t n; !bodyFits(bytes.size()) && bodyUsed_ != 0; bytes.remove_prefix(n)) {
        n = bodyBufferSize - bodyUsed_;
        buffer(bytes.substr(0, n));
        co_await flushBodyBuffer();
    }
    if (bodyFits(bytes.size()))
        buffer(bytes);
    else
        co_await passOn(bytes);
    if (conn_.writeFailed()) co_return fail("write failed", EPIPE);
    co_return total;
}

void ResponseWriter::buffer(std::string_view bytes) {
    std::memcpy(bodyBuffer_ + bodyUsed_, bytes.data(), bytes.size());
    bodyUsed_ += bytes.size();
}

Task<void> ResponseWriter::flushBodyBuffer() {
    if (bodyUsed_ == 0) return {};
    // The buffer is not touched again before the caller awaits this.
    return passOn({bodyBuffer_, std::exchange(bodyUsed_, 0)});
}

// A piece that fits the output buffer behind a head that fits too leaves
// without a coroutine.
Task<void> ResponseWriter::passOn(std::string_view piece) {
    if (!headWritten_ && !writeHeadNow(piece)) return passOnAfterHead(piece);
    if (isHead() || piece.empty()) return {};
    if (framing_.chunked) return passChunk(piece);
    return conn_.write(piece);
}

Task<void> ResponseWriter::passOnAfterHead(std::string_view piece) {
    co_await writeHeadLater(piece);
    co_await passOn(piece);
}

Task<void> ResponseWriter::passChunk(std::string_view piece) {
    char size[24];
    char* end = std::to_chars(size, size + sizeof size - 2, piece.size(), 16).ptr;
    *end++ = '\r';
    *end++ = '\n';
    co_await conn_.write({size, static_cast<std::size_t>(end - size)});
    co_await conn_.write(piece);
    co_await conn_.write("\r\n");
}

// A file answer whose head and bytes fit the output buffer is copied there
// without a coroutine; copyFromFileLater does what has to come first.
Task<void> ResponseWriter::copyFromFile(int fd, int64_t offset, int64_t count) {
    if (!statusSet_) writeStatus(200);
    // The body buffer goes first, and its bytes frame the head. The framing
    // has seen whether the handler named a media type or the file's first
    // bytes are to be sniffed.
    bool ready = bodyUsed_ == 0 && headWritten_;
    if (bodyUsed_ == 0 && !headWritten_) {
        framing_ = decideFraming(framingInput({}));
        ready = (framing_.namedType || bytesWritten_ >= 512) && putHeadNow();
    }
    if (!ready) return copyFromFileLater(fd, offset, count);
    if (count <= 0 || conn_.writeFailed() || isHead()) return {};
    if (framing_.chunked || !statusAllowsBody(status_)) return copyByReading(fd, offset, count);
    // A body that fits beside the head leaves with it in one send.
    const std::span<char> room =
        count <= static_cast<int64_t>(outputBufferSize) ? conn_.outputRoom() : std::span<char>();
    if (count > static_cast<int64_t>(room.size())) return sendFileRest(fd, offset, count);
    std::size_t got = readFull(fd, room.data(), static_cast<std::size_t>(count), offset);
    conn_.commitOutput(got);
    bytesWritten_ += static_cast<int64_t>(got);
    return {};
}

Task<void> ResponseWriter::copyFromFileLater(int fd, int64_t offset, int64_t count) {
    if (!headWritten_ && !headers_.has("Content-Type") && bytesWritten_ < 512) {
        // A handler that leaves the media type to the writer (the file
        // handler never does; it always names one) gets it sniffed from the
        // file: its first bytes go through the body buffer, where the head
        // sees them.
        char sniff[512];
        std::size_t want = static_cast<std::size_t>(std::min<int64_t>(512, count));
        std::size_t got = readFull(fd, sniff, want, offset);
        auto r = co_await writeBody({sniff, got});
        offset += static_cast<int64_t>(got);
        count -= static_cast<int64_t>(got);
        if (!r || got < want) co_return;
    }
    co_await flushBodyBuffer();
    co_await writeResponseHead({});
    co_await copyFromFile(fd, offset, count);
}

// A body the socket took whole at once needs no coroutine.
Task<void> ResponseWriter::sendFileRest(int fd, int64_t offset, int64_t count) {
    Task<int64_t> sending = conn_.sendFile(fd, offset, count);
    if (!sending.await_ready()) return sendFileLater(std::move(sending), fd, offset, count);
    bytesWritten_ += sending.await_resume();
    return {};
}

Task<void> ResponseWriter::sendFileLater(Task<int64_t> sending, int fd, int64_t offset,
                                         int64_t count) {
    int64_t sent = co_await sending;
    bytesWritten_ += sent;
    if (sent == count || conn_.writeFailed() || !conn_.sendfileUnsupported()) co_return;
    co_await copyByReading(fd, offset + sent, count - sent);
}

// In a frame of its own: its buffer would make every file answer's frame too
// large for the worker to keep.
Task<void> ResponseWriter::copyByReading(int fd, int64_t offset, int64_t left) {
    char buf[16384];
    while (left > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<int64_t>(left, sizeof buf));
        ssize_t n = retryEintr([&] { return ::pread(fd, buf, want, offset); });
        if (n <= 0) break;
        auto r = co_await writeBody({buf, static_cast<std::size_t>(n)});
        if (!r) break;
        offset += n;
        left -= n;
    }
}

FramingInput ResponseWriter::framingInput(std::string_view firstPiece) const {
    return {
        .options = req_.options,
        .http11 = req_.atLeast11(),
        .head = isHead(),
        .status = status_,
        .headers = &headers_,
        .declaredLength = declaredLength_,
        .handlerDone = handlerDone_,
        .firstPiece = firstPiece,
        .requestHasBody = req_.declaredLength != 0,
        .continueUnread = req_.expectContinue && req_.body != nullptr && !req_.body->ended(),
        .requestTooLarge = requestTooLarge_,
    };
}

// The status line, the handler's fields the framing keeps, then the fields
// the server adds, in their fixed order.
char* ResponseWriter::putHead(char* p, const char* end) const {
    const Framing& f = framing_;
    // A line that does not fit leaves p null, and so every line after it;
    // two bytes stay free for the closing CR LF.
    auto put = [&](std::string_view name, std::string_view value, bool screen) {
        if (p == nullptr || static_cast<std::size_t>(end - p) < name.size() + value.size() + 6)
            p = nullptr;
        else
            p = screen ? putScreenedLine(p, name, value) : putLine(p, name, value);
    };
    const std::string_view status = statusLine(status_, req_.atLeast11());
    if (static_cast<std::size_t>(end - p) < status.size() + 2) return nullptr;
    std::memcpy(p, status.data(), status.size());
    p += status.size();
    const bool outside = headers_.holdsOutsideValue();
    headers_.forEachInOrder([&](std::string_view key, std::string_view value) {
        if (leftOut(f, key)) return;
        if (outside)
            put(key, trim(value), true);
        else
            put(key, value, false);
    });
    char length[24];
    if (f.date) put("Date", currentHttpDate(), false);
    if (f.contentLength >= 0)
        put("Content-Length",
            {length, std::to_chars(length, length + sizeof length, f.contentLength).ptr}, false);
    if (!f.contentType.empty()) put("Content-Type", f.contentType, false);
    if (!f.connection.empty()) put("Connection", f.connection, false);
    if (f.chunked) put("Transfer-Encoding", "chunked", false);
    if (p == nullptr) return nullptr;
    *p++ = '\r';
    *p++ = '\n';
    return p;
}

void ResponseWriter::headPut() {
    headWritten_ = true;
    declaredLength_ = framing_.declaredLength;
    if (framing_.lengthConflict)
        logLine("http: WriteHeader called with both Transfer-Encoding of " +
                quote(framing_.transferEncoding) + " and a Content-Length of " +
                toDecimal(declaredLength_));
}

bool ResponseWriter::writeHeadNow(std::string_view firstPiece) {
    framing_ = decideFraming(framingInput(firstPiece));
    return putHeadNow();
}

bool ResponseWriter::putHeadNow() {
    if (framing_.drainBody) return false;
    const std::span<char> room = conn_.outputRoom();
    char* end = putHead(room.data(), room.data() + room.size());
    if (end == nullptr) return false;
    conn_.commitOutput(static_cast<std::size_t>(end - room.data()));
    headPut();
    return true;
}

Task<void> ResponseWriter::writeResponseHead(std::string_view firstPiece) {
    if (headWritten_ || writeHeadNow(firstPiece)) return {};
    return writeHeadLater(firstPiece);
}

// After a drain, or for a head larger than the room left in the output
// buffer: the head is laid out on the side and written through the buffer.
Task<void> ResponseWriter::writeHeadLater(std::string_view firstPiece) {
    if (framing_.drainBody) {
        FramingInput in = framingInput(firstPiece);
        in.bodyRest = BodyRest::drained;
        if (req_.body != nullptr) in.bodyRest = co_await req_.body->drainRest();
        framing_ = decideFraming(in);
    }
    std::string& scratch = conn_.headScratch();
    char* end = nullptr;
    // Space of the output buffer's size is kept by the worker's pool for the
    // next head, so a head that only missed the buffer's room allocates nothing.
    for (std::size_t size = outputBufferSize; end == nullptr; size *= 2) {
        scratch.resize(size);
        end = putHead(scratch.data(), scratch.data() + size);
    }
    headPut();
    co_await conn_.write({scratch.data(), static_cast<std::size_t>(end - scratch.data())});
}

Flush ResponseWriter::finishResponse() {
    handlerDone_ = true;
    if (!statusSet_) writeStatus(200);
    Task<void> passed = flushBodyBuffer();
    if (passed.await_ready()) passed = writeResponseHead({});
    if (!passed.await_ready() || framing_.chunked || req_.declaredLength != 0)
        return finishLater(std::move(passed));
    // Closing a request body that never was only marks it closed.
    if (req_.body != nullptr) (void)req_.body->close();
    return conn_.flush();
}

Task<void> ResponseWriter::finishLater(Task<void> passed) {
    co_await passed;
    co_await writeResponseHead({});
    if (framing_.chunked) {
        // Trailer fields come from the handler's headers as they are now.
        const ResponseHeaders& live = late_ ? *late_ : headers_;
        ResponseHeaders fields;
        live.forEach([&](std::string_view key, std::string_view v) {
            if (key.starts_with("Trailer:")) fields.addOutside(key.substr(8), v);
        });
        // The names the head's Trailer field declared, bar the framing ones.
        for (std::string_view value : headers_.values("Trailer"))
            eachElement(value, " \t", [&](std::string_view el) {
                if (el.empty()) return true;
                std::string name = canonicalHeaderName(el);
                if (name != "Transfer-Encoding" && name != "Content-Length" && name != "Trailer")
                    for (std::string_view v : live.values(name))
                        fields.addOutside(name, v);
                return true;
            });
        std::string& out = conn_.headScratch();
        out.assign("0\r\n");
        fields.forEachInOrder([&](std::string_view key, std::string_view v) {
            v = trim(v);
            const std::size_t at = out.size();
            out.resize(at + key.size() + v.size() + 4);
            putScreenedLine(out.data() + at, key, v);
        });
        out += "\r\n";
        co_await conn_.write(out);
    }
    co_await conn_.flush();
    if (req_.body != nullptr) co_await req_.body->close();
}

AfterAnswer ResponseWriter::afterAnswer() const {
    const bool closedEarly = req_.body != nullptr && req_.body->closedEarly();
    const bool lengthMissed = !isHead() && declaredLength_ != -1 && statusAllowsBody(status_) &&
                              declaredLength_ != bytesWritten_;
    if (!framing_.closeAfterReply && !lengthMissed && !conn_.writeFailed() && !closedEarly)
        return AfterAnswer::keepOpen;
    return requestTooLarge_ || framing_.requestTooLarge || closedEarly ? AfterAnswer::closeAfterWait
                                                                       : AfterAnswer::close;
}

}  // namespace staticd

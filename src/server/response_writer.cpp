#include "server/response_writer.h"

#include <unistd.h>

#include <charconv>
#include <cstring>

#include "base/http_date.h"
#include "base/logger.h"
#include "base/system_call.h"
#include "base/text.h"
#include "runtime/pool.h"
#include "server/connection.h"
#include "server/http_request.h"
#include "server/request_body.h"
#include "server/status_text.h"

namespace staticd {

namespace {

constexpr std::size_t bodyBufferSize = 2048;

// Header values reach the wire with CR and LF turned into spaces and blanks
// trimmed from both ends.
void appendHeaderLine(std::string& out, std::string_view name, std::string_view value) {
    // Trimming blanks, CRs and LFs first and then turning the inner CRs and
    // LFs into spaces gives the same text as the other way round.
    value = trim(value, " \t\r\n");
    const std::size_t at = out.size();
    const std::size_t length = at + name.size() + value.size() + 4;
    out.resize_and_overwrite(length, [&](char* data, std::size_t) {
        char* p = data + at;
        name.copy(p, name.size());
        p += name.size();
        *p++ = ':';
        *p++ = ' ';
        value.copy(p, value.size());
        // Almost no value holds a CR or LF; libc's memchr settles that
        // faster than a byte loop.
        if (value.find('\r') != value.npos || value.find('\n') != value.npos)
            for (std::size_t i = 0; i < value.size(); ++i)
                if (p[i] == '\r' || p[i] == '\n') p[i] = ' ';
        p += value.size();
        *p++ = '\r';
        *p = '\n';
        return length;
    });
}

}  // namespace

ResponseWriter::ResponseWriter(Connection& connection, HttpRequest& request)
    : conn_(connection), req_(request) {}

ResponseWriter::~ResponseWriter() {
    giveBuffer(bodyBuffer_, bodyBufferSize);
}

ResponseHeaders& ResponseWriter::headers() {
    // Once the status is set the head is fixed: later changes go to a copy
    // that never reaches the wire (trailers are read from it, though).
    if (statusSet_) {
        if (!hasLate_) {
            late_ = headers_;
            hasLate_ = true;
        }
        return late_;
    }
    headersRequested_ = true;
    return headers_;
}

const ResponseHeaders& ResponseWriter::handlerHeaders() const {
    return hasLate_ ? late_ : headers_;
}

void ResponseWriter::writeStatus(int code) {
    if (statusSet_) return;
    statusSet_ = true;
    status_ = code;
    if (const auto* cl = headers_.values("Content-Length");
        cl != nullptr && !cl->empty() && !cl->front().empty()) {
        auto v = parseInt64(cl->front(), 10);
        if (v && *v >= 0) {
            declaredLength_ = *v;
        } else {
            logLine("http: invalid Content-Length of " + quote(cl->front()));
            headers_.del("Content-Length");
        }
    }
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
    if (bytes.size() <= bodyBufferSize - bodyUsed_) {
        std::memcpy(bodyBuffer_ + bodyUsed_, bytes.data(), bytes.size());
        bodyUsed_ += bytes.size();
        return Done::ready(bytes.size());
    }
    return writeBodyThrough(bytes);
}

Task<Result<std::size_t>> ResponseWriter::writeBodyThrough(std::string_view bytes) {
    const std::size_t total = bytes.size();
    while (bytes.size() > bodyBufferSize - bodyUsed_) {
        if (bodyUsed_ == 0) {
            co_await passOn(bytes);
            bytes = {};
            break;
        }
        std::size_t n = bodyBufferSize - bodyUsed_;
        std::memcpy(bodyBuffer_ + bodyUsed_, bytes.data(), n);
        bodyUsed_ += n;
        bytes.remove_prefix(n);
        co_await flushBodyBuffer();
    }
    if (!bytes.empty()) {
        std::memcpy(bodyBuffer_ + bodyUsed_, bytes.data(), bytes.size());
        bodyUsed_ += bytes.size();
    }
    if (conn_.writeFailed()) co_return fail("write failed", EPIPE);
    co_return total;
}

Task<void> ResponseWriter::flushBodyBuffer() {
    if (bodyUsed_ == 0) return {};
    std::size_t n = bodyUsed_;
    bodyUsed_ = 0;
    // The buffer is not touched again before the caller awaits this.
    return passOn({bodyBuffer_, n});
}

Task<void> ResponseWriter::passOn(std::string_view piece) {
    if (!headWritten_) co_await writeResponseHead(piece);
    if (req_.method == "HEAD" || piece.empty()) co_return;
    if (framing_.chunked) {
        char size[24];
        char* end = std::to_chars(size, size + sizeof size - 2, piece.size(), 16).ptr;
        *end++ = '\r';
        *end++ = '\n';
        co_await conn_.write({size, static_cast<std::size_t>(end - size)});
        co_await conn_.write(piece);
        co_await conn_.write("\r\n");
    } else {
        co_await conn_.write(piece);
    }
}

Task<void> ResponseWriter::copyFromFile(int fd, int64_t offset, int64_t count) {
    if (!statusSet_) writeStatus(200);
    int64_t left = count;
    if (!headWritten_ && !headers_.has("Content-Type") && bytesWritten_ < 512) {
        // A handler that leaves the media type to the writer (the file
        // handler never does; it always names one) gets it sniffed from the
        // file: its first bytes go through the body buffer, where the head
        // sees them.
        char sniff[512];
        std::size_t want = static_cast<std::size_t>(std::min<int64_t>(512, left));
        std::size_t got = readFull(fd, sniff, want, offset);
        auto r = co_await writeBody({sniff, got});
        offset += static_cast<int64_t>(got);
        left -= static_cast<int64_t>(got);
        if (!r || got < want) co_return;
    }
    co_await flushBodyBuffer();
    if (!headWritten_) co_await writeResponseHead({});
    if (left <= 0 || conn_.writeFailed()) co_return;
    if (req_.method == "HEAD") co_return;
    if (!framing_.chunked && statusAllowsBody(status_)) {
        // A body that fits beside the head leaves with it in one send.
        char* room = left <= static_cast<int64_t>(outputBufferSize)
                         ? conn_.reserveOutput(static_cast<std::size_t>(left))
                         : nullptr;
        if (room != nullptr) {
            std::size_t got = readFull(fd, room, static_cast<std::size_t>(left), offset);
            conn_.commitOutput(got);
            bytesWritten_ += static_cast<int64_t>(got);
            co_return;
        }
        int64_t sent = co_await conn_.sendFile(fd, offset, left);
        bytesWritten_ += sent;
        if (sent == left || conn_.writeFailed() || !conn_.sendfileUnsupported()) co_return;
        offset += sent;
        left -= sent;
    }
    co_await copyByReading(fd, offset, left);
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

Task<BodyRest> ResponseWriter::drainRequestBody() {
    RequestBody* body = req_.body;
    if (body == nullptr) co_return BodyRest::drained;
    bool discard = false;
    if (body->expectContinue()) {
        discard = body->continueSent();
    } else if (body->closed()) {
        co_return body->ended() ? BodyRest::drained : BodyRest::unusable;
    } else if (body->mode() == RequestBody::Mode::fixed && body->remaining() >= bodyCloseLimit) {
        co_return BodyRest::tooLarge;
    } else {
        discard = true;
    }
    if (!discard) co_return BodyRest::drained;
    ScopedBuffer sink(4096);
    int64_t left = bodyCloseLimit + 1;
    while (left > 0) {
        auto n = co_await body->readDirect(
            sink.data(),
            static_cast<std::size_t>(std::min<int64_t>(left, static_cast<int64_t>(sink.size()))));
        if (!n)
            co_return n.error().code == bodyClosedError ? BodyRest::drained : BodyRest::unusable;
        if (*n == 0) co_return co_await body->close() ? BodyRest::drained : BodyRest::unusable;
        left -= static_cast<int64_t>(*n);
    }
    co_return BodyRest::tooLarge;
}

Task<void> ResponseWriter::writeResponseHead(std::string_view firstPiece) {
    headWritten_ = true;
    const bool http11 = req_.atLeast11();
    FramingInput in{
        .options = req_.options,
        .http11 = http11,
        .head = req_.method == "HEAD",
        .status = status_,
        .headers = &headers_,
        .declaredLength = declaredLength_,
        .handlerDone = handlerDone_,
        .firstPiece = firstPiece,
        .requestHasBody = req_.declaredLength != 0,
        .continueUnread =
            req_.body != nullptr && req_.body->expectContinue() && !req_.body->ended(),
        .requestTooLarge = requestTooLarge_,
    };
    framing_ = decideFraming(in);
    if (framing_.drainBody) {
        in.bodyRest = co_await drainRequestBody();
        framing_ = decideFraming(in);
    }
    const Framing& f = framing_;
    declaredLength_ = f.declaredLength;
    if (f.lengthConflict)
        logLine("http: WriteHeader called with both Transfer-Encoding of " +
                quote(f.transferEncoding) + " and a Content-Length of " +
                toDecimal(declaredLength_));

    // The status line, the handler's lines in name order, then the fields
    // the server adds, in their fixed order.
    std::string& out = conn_.headScratch();
    out.clear();
    out += statusLine(status_, http11);
    for (const auto& [key, values] : headers_) {
        if ((f.dropContentLength && key == "Content-Length") ||
            (f.dropTransferEncoding && key == "Transfer-Encoding") ||
            (f.dropContentType && key == "Content-Type") ||
            (f.dropConnection && key == "Connection") || key.starts_with("Trailer:"))
            continue;
        for (const std::string& v : values)
            appendHeaderLine(out, key, v);
    }
    if (f.date) appendHeaderLine(out, "Date", currentHttpDate());
    if (f.contentLength >= 0) {
        char text[24];
        auto end = std::to_chars(text, text + sizeof text, f.contentLength).ptr;
        appendHeaderLine(out, "Content-Length", {text, static_cast<std::size_t>(end - text)});
    }
    if (!f.contentType.empty()) appendHeaderLine(out, "Content-Type", f.contentType);
    if (!f.connection.empty()) appendHeaderLine(out, "Connection", f.connection);
    if (f.chunked) appendHeaderLine(out, "Transfer-Encoding", "chunked");
    out += "\r\n";
    co_await conn_.write(out);
}

Task<void> ResponseWriter::finishResponse() {
    handlerDone_ = true;
    if (!statusSet_) writeStatus(200);
    co_await flushBodyBuffer();
    if (!headWritten_) co_await writeResponseHead({});
    if (framing_.chunked) {
        std::string& out = conn_.headScratch();
        out.assign("0\r\n");
        // Trailer fields come from the handler's headers as they are now.
        const ResponseHeaders& live = handlerHeaders();
        ResponseHeaders fields;
        for (const auto& [key, values] : live) {
            if (!key.starts_with("Trailer:")) continue;
            for (const std::string& v : values)
                fields.addRaw(key.substr(8), v);
        }
        // The names the head's Trailer field declared, bar the framing ones.
        if (const auto* declared = headers_.values("Trailer"))
            for (const std::string& value : *declared)
                for (std::string_view rest = value; !rest.empty();) {
                    auto comma = rest.find(',');
                    std::string_view el = trim(rest.substr(0, comma), " \t");
                    rest = comma == rest.npos ? std::string_view{} : rest.substr(comma + 1);
                    if (el.empty()) continue;
                    std::string name = canonicalHeaderName(el);
                    if (name == "Transfer-Encoding" || name == "Content-Length" ||
                        name == "Trailer")
                        continue;
                    if (const auto* vs = live.values(name))
                        for (const std::string& v : *vs)
                            fields.add(name, v);
                }
        for (const auto& [key, values] : fields)
            for (const std::string& v : values)
                appendHeaderLine(out, key, v);
        out += "\r\n";
        co_await conn_.write(out);
    }
    co_await conn_.flush();
    if (req_.body != nullptr) co_await req_.body->close();
}

AfterAnswer ResponseWriter::afterAnswer() const {
    const bool closedEarly = req_.body != nullptr && req_.body->closedEarly();
    const bool lengthMissed = req_.method != "HEAD" && declaredLength_ != -1 &&
                              statusAllowsBody(status_) && declaredLength_ != bytesWritten_;
    if (!framing_.closeAfterReply && !lengthMissed && !conn_.writeFailed() && !closedEarly)
        return AfterAnswer::keepOpen;
    return requestTooLarge_ || framing_.requestTooLarge || closedEarly ? AfterAnswer::closeAfterWait
                                                                       : AfterAnswer::close;
}

}  // namespace staticd

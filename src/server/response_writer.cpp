#include "server/response_writer.h"

#include <unistd.h>

#include <charconv>
#include <cstring>
#include <ctime>

#include "base/http_date.h"
#include "base/logger.h"
#include "base/text.h"
#include "mediatypes/sniff_content_type.h"
#include "runtime/buffer_pool.h"
#include "server/connection.h"
#include "server/http_request.h"
#include "server/request_body.h"
#include "server/status_text.h"

namespace staticd {

namespace {

constexpr std::size_t bodyBufferSize = 2048;

bool bodyAllowedForStatus(int status) {
    if (status >= 100 && status <= 199) return false;
    return status != 204 && status != 304;
}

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

// Date text cached per second per thread.
std::string_view currentHttpDate() {
    thread_local int64_t cachedSecond = -1;
    thread_local char cached[httpDateLength];
    int64_t now = static_cast<int64_t>(::time(nullptr));
    if (now != cachedSecond) {
        formatHttpDate(now, cached);
        cachedSecond = now;
    }
    return {cached, httpDateLength};
}

}  // namespace

ResponseWriter::ResponseWriter(Connection& connection, HttpRequest& request, bool closeAfterReply)
    : conn_(connection), req_(request), closeAfterReply_(closeAfterReply) {}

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
    closeAfterReply_ = true;
    requestTooLarge_ = true;
    if (!statusSet_) headers().set("Connection", "close");
}

// Bytes that fit the body buffer are taken without a coroutine.
Task<Result<std::size_t>> ResponseWriter::writeBody(std::string_view bytes) {
    using Done = Task<Result<std::size_t>>;
    if (!statusSet_) writeStatus(200);
    if (bytes.empty()) return Done::ready(0);
    if (!bodyAllowedForStatus(status_))
        return Done::ready(
            fail("http: request method or response status code does not allow body"));
    bytesWritten_ += static_cast<int64_t>(bytes.size());
    if (declaredLength_ >= 0 && bytesWritten_ > declaredLength_)
        return Done::ready(fail("http: wrote more than the declared Content-Length"));
    if (conn_.writeFailed) return Done::ready(fail("write failed", EPIPE));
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
    if (conn_.writeFailed) co_return fail("write failed", EPIPE);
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
    if (chunking_) {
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

Task<void> ResponseWriter::copyFromFile(int fd, int64_t count) {
    if (!statusSet_) writeStatus(200);
    int64_t left = count;
    if (!headWritten_ && !headers_.has("Content-Type") && bytesWritten_ < 512) {
        // The first bytes go through the body buffer so that sniffing sees them.
        char sniff[512];
        std::size_t want = static_cast<std::size_t>(std::min<int64_t>(512, left));
        std::size_t got = 0;
        while (got < want) {
            ssize_t n = ::read(fd, sniff + got, want - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        auto r = co_await writeBody({sniff, got});
        left -= static_cast<int64_t>(got);
        if (!r || got < want) co_return;
    }
    co_await flushBodyBuffer();
    if (!headWritten_) co_await writeResponseHead({});
    if (left <= 0 || conn_.writeFailed) co_return;
    if (req_.method == "HEAD") co_return;
    if (!chunking_ && bodyAllowedForStatus(status_)) {
        // A body that fits beside the head leaves with it in one send.
        if (left <= static_cast<int64_t>(outputBufferSize - conn_.outLen)) {
            std::size_t want = static_cast<std::size_t>(left), got = 0;
            while (got < want) {
                ssize_t n = ::read(fd, conn_.out + conn_.outLen + got, want - got);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            conn_.outLen += got;
            bytesWritten_ += static_cast<int64_t>(got);
            co_return;
        }
        int64_t sent = co_await conn_.sendFile(fd, left);
        bytesWritten_ += sent;
        if (sent == left || conn_.writeFailed || !conn_.sendfileUnsupported) co_return;
        left -= sent;
    }
    char buf[16384];
    while (left > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<int64_t>(left, sizeof buf));
        ssize_t n = ::read(fd, buf, want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        auto r = co_await writeBody({buf, static_cast<std::size_t>(n)});
        if (!r) break;
        left -= n;
    }
}

Task<bool> ResponseWriter::drainRequestBody() {
    // Returns whether the rest of the body was too large to read.
    RequestBody* body = req_.body;
    if (body == nullptr) co_return false;
    bool discard = false;
    if (body->expectContinue()) {
        discard = body->continueSent();
    } else if (body->closed()) {
        if (!body->ended()) closeAfterReply_ = true;
    } else if (body->mode() == RequestBody::Mode::fixed && body->remaining() >= bodyCloseLimit) {
        co_return true;
    } else {
        discard = true;
    }
    if (!discard) co_return false;
    char sink[4096];
    int64_t left = bodyCloseLimit + 1;
    while (left > 0) {
        auto n = co_await body->readDirect(sink, static_cast<std::size_t>(std::min<int64_t>(
                                                     left, static_cast<int64_t>(sizeof sink))));
        if (!n) {
            if (n.error().code != bodyClosedError) closeAfterReply_ = true;
            co_return false;
        }
        if (*n == 0) {
            if (!co_await body->close()) closeAfterReply_ = true;
            co_return false;
        }
        left -= static_cast<int64_t>(*n);
    }
    co_return true;
}

Task<void> ResponseWriter::writeResponseHead(std::string_view p) {
    headWritten_ = true;
    const ResponseHeaders& h = headers_;
    const bool isHead = req_.method == "HEAD";
    const bool http11 = req_.atLeast11();
    const bool allowsBody = bodyAllowedForStatus(status_);

    // Keys left out of the head. The handler's set itself stays untouched so
    // that trailers can still be read from it at the end.
    bool dropContentLength = false, dropTransferEncoding = false, dropContentType = false,
         dropConnection = false;
    // The fields the framing rules look at, found in one walk over the
    // handler's set instead of a lookup each.
    const HeaderMap::Values* declared = nullptr;
    const HeaderMap::Values* teValues = nullptr;
    const HeaderMap::Values* clValues = nullptr;
    const HeaderMap::Values* connectionValues = nullptr;
    bool hasContentType = false, hasDate = false, trailers = false;
    for (const auto& [key, values] : h) {
        if (key.empty()) continue;
        switch (key[0]) {
            case 'C':
                if (key == "Content-Length")
                    clValues = &values;
                else if (key == "Content-Type")
                    hasContentType = true;
                else if (key == "Connection")
                    connectionValues = &values;
                break;
            case 'D':
                if (key == "Date") hasDate = true;
                break;
            case 'T':
                if (key == "Transfer-Encoding")
                    teValues = &values;
                else if (key == "Trailer")
                    declared = &values;
                else if (key.starts_with("Trailer:"))
                    trailers = true;
                break;
        }
    }
    auto first = [](const HeaderMap::Values* v) -> std::string_view {
        return v == nullptr || v->empty() ? std::string_view{} : std::string_view(v->front());
    };
    std::string_view extraContentLength, extraContentType, extraConnection, extraTransferEncoding;
    char lengthText[24];

    // 1. Trailers: "Trailer:"-prefixed keys, and the names a Trailer header declares.
    trailerNames_.clear();
    if (declared != nullptr) {
        for (const std::string& v : *declared) {
            trailers = true;
            std::string_view rest = v;
            while (!rest.empty()) {
                auto comma = rest.find(',');
                std::string_view el = trim(rest.substr(0, comma), " \t");
                rest =
                    comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
                if (el.empty()) continue;
                std::string name = canonicalHeaderName(el);
                if (name == "Transfer-Encoding" || name == "Content-Length" || name == "Trailer")
                    continue;
                trailerNames_.push_back(std::move(name));
            }
        }
    }

    // 2, 3. A small body that the handler finished gets a computed length.
    const std::string_view te = first(teValues);
    const bool hasTE = !te.empty();
    if (handlerDone_ && !trailers && !hasTE && allowsBody && first(clValues).empty() &&
        (!isHead || !p.empty())) {
        declaredLength_ = static_cast<int64_t>(p.size());
        auto end = std::to_chars(lengthText, lengthText + sizeof lengthText, p.size()).ptr;
        extraContentLength = {lengthText, static_cast<std::size_t>(end - lengthText)};
    }
    bool hasCL = declaredLength_ != -1;

    // 4, 5. HTTP/1.0 keep-alive.
    if (req_.keepAliveWish && !first(clValues).empty() && first(connectionValues) == "keep-alive")
        closeAfterReply_ = false;
    if (req_.keepAliveWish && (isHead || hasCL || !allowsBody)) {
        if (connectionValues == nullptr) extraConnection = "keep-alive";
    } else if (!http11 || req_.closeWish) {
        closeAfterReply_ = true;
    }
    // 6, 7.
    if (first(connectionValues) == "close") closeAfterReply_ = true;
    if (req_.body != nullptr && req_.body->expectContinue() && !req_.body->ended())
        closeAfterReply_ = true;

    // 8. Whatever the handler left of the request body must not be parsed
    // as the next request: read a bounded rest now, or give up on the
    // connection.
    if (req_.declaredLength != 0 && !closeAfterReply_) {
        if (co_await drainRequestBody()) {
            closeAfterReply_ = true;
            requestTooLarge_ = true;
            dropConnection = true;
            extraConnection = "close";
        }
    }

    // 9. Media type, and the fields a bodiless status never carries.
    if (allowsBody) {
        if (!hasContentType && !hasTE) extraContentType = sniffContentType(p);
    } else if (status_ == 304) {
        dropContentType = dropContentLength = dropTransferEncoding = true;
    } else {
        dropContentLength = dropTransferEncoding = true;
    }
    // 10.
    std::string_view date;
    if (!hasDate) date = currentHttpDate();
    // 11.
    if (hasCL && hasTE && te != "identity") {
        logLine("http: WriteHeader called with both Transfer-Encoding of " + quote(te) +
                " and a Content-Length of " + toDecimal(declaredLength_));
        dropContentLength = true;
        hasCL = false;
    }
    // 12. Framing.
    if (isHead || !allowsBody) {
    } else if (hasCL) {
        dropTransferEncoding = true;
    } else if (http11) {
        if (te == "identity") {
            closeAfterReply_ = true;
        } else {
            chunking_ = true;
            extraTransferEncoding = "chunked";
            if (te == "chunked") dropTransferEncoding = true;
        }
    } else {
        closeAfterReply_ = true;
        dropTransferEncoding = true;
    }
    // 13.
    if (chunking_) dropContentLength = true;
    // 14.
    // An HTTP/1.0 answer keeps an extra Connection field chosen above (the
    // drain's "close"); it gets no "close" of its own.
    if (closeAfterReply_ && (dropConnection || !hasToken(first(connectionValues), "close"))) {
        dropConnection = true;
        if (http11) extraConnection = "close";
    }

    // 15. Status line, the handler's lines in name order, the extra fields.
    std::string& out = conn_.headScratch();
    out.clear();
    out += statusLine(status_, http11);
    for (const auto& [key, values] : h) {
        if ((dropContentLength && key == "Content-Length") ||
            (dropTransferEncoding && key == "Transfer-Encoding") ||
            (dropContentType && key == "Content-Type") || (dropConnection && key == "Connection") ||
            key.starts_with("Trailer:"))
            continue;
        for (const std::string& v : values)
            appendHeaderLine(out, key, v);
    }
    if (!date.empty()) appendHeaderLine(out, "Date", date);
    if (!extraContentLength.empty()) appendHeaderLine(out, "Content-Length", extraContentLength);
    if (!extraContentType.empty()) appendHeaderLine(out, "Content-Type", extraContentType);
    if (!extraConnection.empty()) appendHeaderLine(out, "Connection", extraConnection);
    if (!extraTransferEncoding.empty())
        appendHeaderLine(out, "Transfer-Encoding", extraTransferEncoding);
    out += "\r\n";
    co_await conn_.write(out);
}

Task<void> ResponseWriter::finishResponse() {
    handlerDone_ = true;
    if (!statusSet_) writeStatus(200);
    co_await flushBodyBuffer();
    if (!headWritten_) co_await writeResponseHead({});
    if (chunking_) {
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
        for (const std::string& name : trailerNames_) {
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

bool ResponseWriter::canKeepConnection() const {
    if (closeAfterReply_) return false;
    if (req_.method != "HEAD" && declaredLength_ != -1 && bodyAllowedForStatus(status_) &&
        declaredLength_ != bytesWritten_)
        return false;
    if (conn_.writeFailed) return false;
    if (req_.body != nullptr && req_.body->closedEarly()) return false;
    return true;
}

}  // namespace staticd

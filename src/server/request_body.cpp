#include "server/request_body.h"

#include <utility>

#include "base/kept_pieces.h"
#include "server/connection.h"
#include "server/request_parser.h"

namespace staticd {

namespace {

constexpr int64_t bodyCloseLimit = 262144;

}  // namespace

// Every later read repeats the failure: the body's framing is lost.
std::unexpected<Error> RequestBody::failWith(Error e) {
    failure_ = std::move(e);
    return std::unexpected(*failure_);
}

std::size_t RequestBody::take(char* buf, std::size_t len) {
    const std::size_t n = conn_.view().copy(
        buf, static_cast<std::size_t>(std::min(static_cast<int64_t>(len), remaining_)));
    conn_.consume(n);
    remaining_ -= static_cast<int64_t>(n);
    return n;
}

Task<Result<std::size_t>> RequestBody::read(char* buf, std::size_t len) {
    if (req_.expectContinue && !continueSent_ && !closed_) {
        continueSent_ = true;
        if (!conn_.writeFailed()) {
            co_await conn_.write("HTTP/1.1 100 Continue\r\n\r\n");
            co_await conn_.flush();
        }
    }
    co_return co_await readDirect(buf, len);
}

Task<Result<std::size_t>> RequestBody::readDirect(char* buf, std::size_t len) {
    if (closed_) co_return fail("http: invalid Read on closed Body");
    if (failure_) co_return std::unexpected(*failure_);
    // Past the end of a chunked body the buffer holds the next request.
    if (len == 0 || ended_) co_return 0;
    if (req_.chunked) co_return co_await readChunked(buf, len);
    if (conn_.buffered() == 0) {
        if (co_await conn_.fill() == 0) co_return failWith({"unexpected EOF", conn_.readError()});
    }
    const std::size_t n = take(buf, len);
    if (remaining_ == 0) ended_ = true;
    co_return n;
}

Task<Result<void>> RequestBody::readTrailer() {
    // The whole trailer section must show up within one read buffer.
    for (;;) {
        std::string_view b = conn_.view();
        if (b.starts_with("\r\n")) {
            conn_.consume(2);
            co_return Result<void>{};
        }
        auto end = b.find("\r\n\r\n");
        if (end != std::string_view::npos) {
            RequestHeaders fields;
            auto used = parseHeaderBlock(b.substr(0, end + 4), fields);
            if (!used) co_return fail("malformed trailer");
            conn_.consume(*used);
            // A body has one trailer section: the record holds no other.
            req_.trailers = std::move(fields);
            co_return Result<void>{};
        }
        if (b.size() >= readBufferSize)
            co_return fail("http: suspiciously long trailer after chunked body");
        if (co_await conn_.fill() == 0) co_return fail("http: unexpected EOF reading trailer");
    }
}

Task<Result<std::size_t>> RequestBody::readChunked(char* buf, std::size_t len) {
    std::size_t n = 0;
    for (;;) {
        if (checkChunkEnd_) {
            if (n > 0 && conn_.buffered() < 2) break;
            while (conn_.buffered() < 2) {
                if (co_await conn_.fill() == 0)
                    co_return failWith({"unexpected EOF", conn_.readError()});
            }
            if (conn_.view().substr(0, 2) != "\r\n")
                co_return failWith({"malformed chunked encoding"});
            conn_.consume(2);
            checkChunkEnd_ = false;
        }
        if (remaining_ == 0) {
            // A size line, its LF included, is shorter than the read buffer.
            const auto lf = conn_.view().substr(0, readBufferSize - 1).find('\n');
            if (lf == std::string_view::npos) {
                // Do not wait for another size line once some data is in hand.
                if (n > 0) break;
                if (conn_.buffered() >= readBufferSize)
                    co_return failWith({"header line too long"});
                if (co_await conn_.fill() == 0)
                    co_return failWith({"unexpected EOF", conn_.readError()});
                continue;
            }
            auto size = parseChunkSizeLine(conn_.view().substr(0, lf));
            conn_.consume(lf + 1);
            if (!size) co_return failWith({"invalid byte in chunk length"});
            // No peer sends 2^63 bytes: a larger size counts as the largest,
            // and the ordinary too-large limits deal with it.
            remaining_ = static_cast<int64_t>(std::min<uint64_t>(*size, INT64_MAX));
            if (remaining_ != 0) continue;
            auto t = co_await readTrailer();
            if (!t) {
                // The rest of the connection cannot be trusted.
                closed_ = true;
                co_return failWith(std::move(t.error()));
            }
            ended_ = true;
            co_return n;
        }
        if (n == len) break;
        if (conn_.buffered() == 0) {
            if (n > 0) break;
            if (co_await conn_.fill() == 0)
                co_return failWith({"unexpected EOF", conn_.readError()});
        }
        n += take(buf + n, len - n);
        if (remaining_ == 0) checkChunkEnd_ = true;
    }
    co_return n;
}

// Deciding without reading needs no coroutine; only a drain does.
Task<Result<void>> RequestBody::close() {
    using Done = Task<Result<void>>;
    if (closed_) return Done::ready({});
    if (ended_ || (!req_.chunked && req_.options.closeRequested)) {
        closed_ = true;
        return Done::ready({});
    }
    if (!req_.chunked && remaining_ > bodyCloseLimit) {
        closed_ = closedEarly_ = true;
        return Done::ready({});
    }
    return drainAndClose();
}

Task<Result<void>> RequestBody::drainAndClose() {
    auto read = co_await discard(bodyCloseLimit);
    closed_ = true;
    closedEarly_ = read && *read == bodyCloseLimit;
    if (!read) co_return std::unexpected(read.error());
    co_return Result<void>{};
}

Task<Result<int64_t>> RequestBody::discard(int64_t limit) {
    ScopedBuffer sink(4096);
    int64_t read = 0;
    while (read < limit) {
        auto n = co_await readDirect(
            sink.data(),
            static_cast<std::size_t>(std::min(limit - read, static_cast<int64_t>(sink.size()))));
        if (!n) co_return std::unexpected(n.error());
        if (*n == 0) break;
        read += static_cast<int64_t>(*n);
    }
    co_return read;
}

Task<BodyRest> RequestBody::drainRest() {
    // A body behind 100-continue is on its way only once the interim line went.
    if (req_.expectContinue && !continueSent_) co_return BodyRest::drained;
    if (closed_) co_return req_.expectContinue || ended_ ? BodyRest::drained : BodyRest::unusable;
    if (!req_.expectContinue && !req_.chunked && remaining_ >= bodyCloseLimit)
        co_return BodyRest::tooLarge;
    auto read = co_await discard(bodyCloseLimit + 1);
    if (!read) co_return BodyRest::unusable;
    if (*read > bodyCloseLimit) co_return BodyRest::tooLarge;
    co_return co_await close() ? BodyRest::drained : BodyRest::unusable;
}

}  // namespace staticd

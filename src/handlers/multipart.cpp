#include "handlers/multipart.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>

#include "base/escape.h"
#include "base/system_call.h"
#include "base/system_error.h"
#include "server/response_writer.h"

namespace staticd {

namespace {

// Delimiter and header lines of one part; the first part's delimiter has no
// leading CR LF. Part header names are written in byte order.
void appendPartHead(std::string& out, std::string_view boundary, bool first, ByteRange range,
                    std::string_view contentType, int64_t size) {
    if (!first) out += "\r\n";
    out += "--";
    out += boundary;
    out += "\r\nContent-Range: ";
    char text[contentRangeRoom];
    out += formatContentRange(range, size, text);
    out += "\r\nContent-Type: ";
    out += contentType;
    out += "\r\n\r\n";
}

void appendClosingDelimiter(std::string& out, std::string_view boundary) {
    out += "\r\n--";
    out += boundary;
    out += "--\r\n";
}

constexpr std::size_t copyBufferSize = 32 * 1024;

}  // namespace

Result<std::string> makeBoundary() {
    // Up to 256 bytes of the urandom source always come whole.
    unsigned char random[boundaryLength / 2];
    if (const ssize_t n = retryEintr([&] { return ::getrandom(random, sizeof random, 0); });
        n < 0) {
        const int code = static_cast<int>(-n);
        return fail(callErrorText("getrandom", code), code);
    }
    std::string boundary(boundaryLength, '\0');
    for (std::size_t i = 0; i < sizeof random; ++i) {
        boundary[2 * i] = lowerHexDigits[random[i] >> 4];
        boundary[2 * i + 1] = lowerHexDigits[random[i] & 0x0f];
    }
    return boundary;
}

int64_t multipartBodySize(std::span<const ByteRange> ranges, std::string_view contentType,
                          int64_t size, std::string_view boundary) {
    std::string framing;
    int64_t total = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        framing.clear();
        appendPartHead(framing, boundary, i == 0, ranges[i], contentType, size);
        total += static_cast<int64_t>(framing.size()) + ranges[i].length;
    }
    framing.clear();
    appendClosingDelimiter(framing, boundary);
    return total + static_cast<int64_t>(framing.size());
}

Task<void> writeMultipartBody(ResponseWriter& w, int fd, std::vector<ByteRange> ranges,
                              std::string contentType, int64_t size, std::string boundary) {
    // Each part is its head followed by its bytes, written in pieces of up to
    // copyBufferSize; so a part head travels in the same write as the first
    // bytes of its data.
    std::string piece;
    piece.reserve(copyBufferSize);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        appendPartHead(piece, boundary, i == 0, ranges[i], contentType, size);
        int64_t position = ranges[i].start;
        int64_t left = ranges[i].length;
        while (!piece.empty() || left > 0) {
            const std::size_t filled = piece.size();
            const std::size_t want = static_cast<std::size_t>(
                std::min<int64_t>(left, copyBufferSize - std::min(filled, copyBufferSize)));
            std::size_t got = 0;
            piece.resize_and_overwrite(filled + want, [&](char* p, std::size_t) {
                got = readFull(fd, p + filled, want, position);
                return filled + got;
            });
            left -= static_cast<int64_t>(got);
            position += static_cast<int64_t>(got);
            const std::size_t n = std::min(piece.size(), copyBufferSize);
            auto sent = co_await w.writeBody({piece.data(), n});
            // What was read still goes out; a short file ends the body there.
            if (got < want || !sent || *sent != n) co_return;
            piece.erase(0, n);
        }
    }
    appendClosingDelimiter(piece, boundary);
    co_await w.writeBody(piece);
}

}  // namespace staticd

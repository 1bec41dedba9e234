#include "handlers/multipart.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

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
    out += formatContentRange(range, size);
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
    unsigned char random[boundaryLength / 2];
    std::size_t got = 0;
    while (got < sizeof random) {
        const ssize_t n =
            retryEintr([&] { return ::getrandom(random + got, sizeof random - got, 0); });
        if (n < 0) {
            const int code = static_cast<int>(-n);
            return fail(callErrorText("getrandom", code), code);
        }
        got += static_cast<std::size_t>(n);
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

Task<void> writeMultipartBody(ResponseWriter& w, int fd, std::span<const ByteRange> ranges,
                              std::string_view contentType, int64_t size,
                              std::string_view boundary) {
    // Each part head travels in the same write as the first bytes of its data.
    std::string head;
    auto buffer = std::make_unique_for_overwrite<char[]>(copyBufferSize);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const ByteRange range = ranges[i];
        int64_t position = range.start;
        head.clear();
        appendPartHead(head, boundary, i == 0, range, contentType, size);
        std::size_t used = 0;
        int64_t left = range.length;
        while (used < head.size() || left > 0) {
            const std::size_t fromHead = std::min(head.size() - used, copyBufferSize);
            std::copy_n(head.data() + used, fromHead, buffer.get());
            used += fromHead;
            std::size_t filled = fromHead;
            const std::size_t want =
                static_cast<std::size_t>(std::min<int64_t>(left, copyBufferSize - filled));
            const std::size_t got = readFull(fd, buffer.get() + filled, want, position);
            filled += got;
            left -= static_cast<int64_t>(got);
            position += static_cast<int64_t>(got);
            if (got < want) {
                // What was read still goes out; the body then ends short.
                if (filled > 0) co_await w.writeBody({buffer.get(), filled});
                co_return;
            }
            auto sent = co_await w.writeBody({buffer.get(), filled});
            if (!sent || *sent != filled) co_return;
        }
    }
    head.clear();
    appendClosingDelimiter(head, boundary);
    co_await w.writeBody(head);
}

}  // namespace staticd

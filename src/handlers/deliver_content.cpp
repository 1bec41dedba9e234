#include "handlers/deliver_content.h"

#include "base/text.h"
#include "handlers/byte_ranges.h"
#include "handlers/multipart.h"
#include "handlers/preconditions.h"
#include "handlers/reply_error.h"
#include "mediatypes/select_content_type.h"
#include "server/http_request.h"
#include "server/response_writer.h"

namespace staticd {

namespace {

// A single range's list, kept for the worker's next: a steady stream of
// range requests allocates nothing.
thread_local std::vector<ByteRange> keptRanges;

// Whether the ranges together ask for more than the file holds; such a
// request is answered with the whole file.
bool exceedsSize(const std::vector<ByteRange>& ranges, int64_t size) {
    int64_t total = 0;
    for (const ByteRange& r : ranges) {
        if (r.length > size - total) return true;
        total += r.length;
    }
    return false;
}

// A reply whose message is made at run time, kept with its line feed in the
// reply's frame.
Task<void> replyMadeError(ResponseWriter& w, std::string message, int status) {
    message += '\n';
    co_await replyError(w, message, status);
}

// Accept-Ranges, the length unless the response is encoded (its framing is
// then the writer's), and the status; whether a body follows.
bool startBody(ResponseWriter& w, ResponseHeaders& headers, const HttpRequest& r, int status,
               int64_t length) {
    headers.set("Accept-Ranges", "bytes");
    if (headers.get("Content-Encoding").empty())
        w.writeStatus(status, length);
    else
        w.writeStatus(status);
    return std::string_view(r.method) != "HEAD";
}

// One stretch of the file as the whole body.
Task<void> sendSpan(ResponseWriter& w, ResponseHeaders& headers, const HttpRequest& r, int status,
                    int fd, int64_t start, int64_t length) {
    if (!startBody(w, headers, r, status, length)) return {};
    return w.copyFromFile(fd, start, length);
}

Task<void> deliverRanges(ResponseWriter& w, const HttpRequest& r, std::string_view rangeText,
                         std::string_view contentType, int64_t size, int fd) {
    ResponseHeaders& headers = w.headers();
    auto parsed = parseByteRanges(rangeText, size, std::move(keptRanges));
    if (!parsed) {
        std::string& message = parsed.error().message;
        if (message == noOverlapText) headers.set("Content-Range", "bytes */" + toDecimal(size));
        return replyMadeError(w, std::move(message), 416);
    }
    std::vector<ByteRange>& ranges = *parsed;
    if (ranges.empty() || exceedsSize(ranges, size))
        return sendSpan(w, headers, r, 200, fd, 0, size);
    if (ranges.size() == 1) {
        const ByteRange range = ranges.front();
        keptRanges = std::move(ranges);
        char text[contentRangeRoom];
        headers.set("Content-Range", formatContentRange(range, size, text));
        return sendSpan(w, headers, r, 206, fd, range.start, range.length);
    }
    auto boundary = makeBoundary();
    if (!boundary) return replyMadeError(w, std::move(boundary.error().message), 500);
    // The part type may live in the Content-Type about to be replaced.
    std::string partType(contentType);
    const int64_t length = multipartBodySize(ranges, partType, size, *boundary);
    headers.set("Content-Type", "multipart/byteranges; boundary=" + *boundary);
    if (!startBody(w, headers, r, 206, length)) return {};
    return writeMultipartBody(w, fd, std::move(ranges), std::move(partType), size,
                              std::move(*boundary));
}

}  // namespace

// Not a coroutine: every answer ends in one task handed back to the caller,
// which owns fd until it completes, so the usual answer costs no frame here.
Task<void> deliverContent(ResponseWriter& w, HttpRequest& r, std::string_view name,
                          FileTime modificationTime, int64_t size, int fd) {
    ResponseHeaders& headers = w.headers();
    setLastModifiedHeader(headers, modificationTime);

    const PreconditionOutcome conditions = evaluatePreconditions(w, r, modificationTime);
    if (conditions.answered) return {};

    const std::string_view contentType = selectContentType(headers, name, fd);
    if (!conditions.rangeText.empty())
        return deliverRanges(w, r, conditions.rangeText, contentType, size, fd);
    return sendSpan(w, headers, r, 200, fd, 0, size);
}

}  // namespace staticd

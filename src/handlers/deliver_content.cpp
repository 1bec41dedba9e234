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

    auto parsed = parseByteRanges(conditions.rangeText, size);
    if (!parsed) {
        std::string& message = parsed.error().message;
        if (message == noOverlapText) headers.set("Content-Range", "bytes */" + toDecimal(size));
        return replyMadeError(w, std::move(message), 416);
    }
    std::vector<ByteRange>& ranges = *parsed;
    if (exceedsSize(ranges, size)) ranges.clear();

    int status = 200;
    int64_t sendFrom = 0;
    int64_t sendLength = size;
    std::string boundary;
    std::string partType;
    if (ranges.size() == 1) {
        const ByteRange range = ranges.front();
        status = 206;
        headers.set("Content-Range", formatContentRange(range, size));
        sendFrom = range.start;
        sendLength = range.length;
    } else if (ranges.size() > 1) {
        auto made = makeBoundary();
        if (!made) return replyMadeError(w, std::move(made.error().message), 500);
        boundary = std::move(*made);
        status = 206;
        // The part type may live in the Content-Type about to be replaced.
        partType.assign(contentType);
        sendLength = multipartBodySize(ranges, partType, size, boundary);
        headers.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    }

    headers.set("Accept-Ranges", "bytes");
    if (headers.get("Content-Encoding").empty())
        w.writeStatus(status, sendLength);
    else
        w.writeStatus(status);

    if (std::string_view(r.method) == "HEAD") return {};
    if (ranges.size() > 1)
        return writeMultipartBody(w, fd, std::move(ranges), std::move(partType), size,
                                  std::move(boundary));
    return w.copyFromFile(fd, sendFrom, sendLength);
}

}  // namespace staticd

#include "handlers/deliver_content.h"

#include <charconv>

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

}  // namespace

Task<void> deliverContent(ResponseWriter& w, HttpRequest& r, std::string_view name,
                          FileTime modificationTime, int64_t size, int fd) {
    ResponseHeaders& headers = w.headers();
    setLastModifiedHeader(headers, modificationTime);

    const PreconditionOutcome conditions = evaluatePreconditions(w, r, modificationTime);
    if (conditions.answered) co_return;

    const std::string_view contentType = selectContentType(headers, name, fd);

    auto parsed = parseByteRanges(conditions.rangeText, size);
    if (!parsed) {
        if (parsed.error().message == noOverlapText) {
            std::string unsatisfied = "bytes */";
            appendDecimal(unsatisfied, size);
            headers.set("Content-Range", unsatisfied);
        }
        co_await replyError(w, parsed.error().message, 416);
        co_return;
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
        if (!made) {
            co_await replyError(w, made.error().message, 500);
            co_return;
        }
        boundary = std::move(*made);
        status = 206;
        // The part type may live in the Content-Type about to be replaced.
        partType.assign(contentType);
        sendLength = multipartBodySize(ranges, partType, size, boundary);
        headers.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    }

    headers.set("Accept-Ranges", "bytes");
    if (headers.get("Content-Encoding").empty()) {
        char length[24];
        const char* end = std::to_chars(length, length + sizeof length, sendLength).ptr;
        headers.set("Content-Length", std::string_view(length, end));
    }
    w.writeStatus(status);

    if (r.method == "HEAD") co_return;
    if (ranges.size() > 1) {
        co_await writeMultipartBody(w, fd, ranges, partType, size, boundary);
    } else {
        co_await w.copyFromFile(fd, sendFrom, sendLength);
    }
}

}  // namespace staticd

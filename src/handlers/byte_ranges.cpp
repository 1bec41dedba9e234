/*
 * Turns a Range header value into spans clamped to the file size, and writes a span back as
 * Content-Range text. Parsing takes one comma-separated element at a time; a syntax error ends it
 * and discards the spans gathered so far. An element that selects nothing adds no span but may set
 * noOverlap, which decides the outcome only when no span was kept.
 */
#include "handlers/byte_ranges.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"

namespace staticd {

namespace {

std::unexpected<Error> invalidRange() {
    return fail(std::string(invalidRangeText));
}

}  // namespace

Result<std::vector<ByteRange>> parseByteRanges(std::string_view text, int64_t size,
                                               std::vector<ByteRange> ranges) {
    ranges.clear();
    if (text.empty()) return ranges;
    constexpr std::string_view unit = "bytes=";
    if (!text.starts_with(unit)) return invalidRange();
    text.remove_prefix(unit.size());

    bool noOverlap = false;
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string_view element = trim(text.substr(0, comma));
        // Empty elements are skipped, so "bytes=,0-1" is valid and "bytes=" gives an empty list.
        if (!element.empty()) {
            const std::size_t dash = element.find('-');
            if (dash == std::string_view::npos) return invalidRange();
            const std::string_view startText = trim(element.substr(0, dash));
            const std::string_view endText = trim(element.substr(dash + 1));
            if (startText.empty()) {
                auto suffix = parseInt64(endText);
                if (!suffix || *suffix < 0) return invalidRange();
                // A suffix longer than the file selects all of it: -1500 of 1000 bytes gives start
                // 0, length 1000.
                const int64_t length = *suffix < size ? *suffix : size;
                if (length > 0) {
                    ranges.push_back({size - length, length});
                } else if (*suffix == 0) {
                    noOverlap = true;
                }
            } else {
                auto start = parseInt64(startText);
                if (!start || *start < 0) return invalidRange();
                // The end text is not parsed in this case, so it cannot turn the element into a
                // syntax error.
                if (*start >= size) {
                    noOverlap = true;
                } else if (endText.empty()) {
                    ranges.push_back({*start, size - *start});
                } else {
                    auto end = parseInt64(endText);
                    if (!end || *end < *start) return invalidRange();
                    // The end is inclusive and clamped: 900-1500 of 1000 bytes gives last 999 and
                    // length 100.
                    const int64_t last = *end < size ? *end : size - 1;
                    ranges.push_back({*start, last - *start + 1});
                }
            }
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (ranges.empty() && noOverlap) return fail(std::string(noOverlapText));
    return ranges;
}

std::string_view formatContentRange(ByteRange range, int64_t size, char (&out)[contentRangeRoom]) {
    char* const end = out + contentRangeRoom;
    char* p = std::copy_n("bytes ", 6, out);
    p = std::to_chars(p, end, range.start).ptr;
    *p++ = '-';
    // Back to an inclusive end: start 900 and length 100 give 999.
    p = std::to_chars(p, end, range.start + range.length - 1).ptr;
    *p++ = '/';
    return {out, std::to_chars(p, end, size).ptr};
}

}  // namespace staticd

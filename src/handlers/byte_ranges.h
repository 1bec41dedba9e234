#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace staticd {

// One requested span of the file: 0 <= start < size, length >= 1,
// start + length <= size. Ranges keep request order; overlaps stay.
struct ByteRange {
    int64_t start = 0;
    int64_t length = 0;

    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

inline constexpr std::string_view invalidRangeText = "invalid range";
inline constexpr std::string_view noOverlapText = "invalid range: failed to overlap";

// The ranges of a Range header value against a file of size bytes. An empty
// text gives no ranges. Fails with invalidRangeText on bad syntax, or with
// noOverlapText when every element that named a start lies past the end and
// none was kept. A range that would select no bytes (bytes=-0, or a suffix
// range of an empty file) is dropped: bytes=-0 counts as not overlapping,
// while a non-zero suffix of an empty file is satisfiable but empty, so it is
// dropped without failing and the whole (empty) file is served. The result
// is made in ranges's storage.
Result<std::vector<ByteRange>> parseByteRanges(std::string_view text, int64_t size,
                                               std::vector<ByteRange> ranges = {});

// "bytes FIRST-LAST/SIZE", written into out: room for three 19-digit numbers.
inline constexpr std::size_t contentRangeRoom = 72;
std::string_view formatContentRange(ByteRange range, int64_t size, char (&out)[contentRangeRoom]);

}  // namespace staticd

// Input: one byte choosing the file size (below 0x80: that size; otherwise
// the next eight bytes, little-endian, with the sign bit cleared), then the
// Range header value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "handlers/byte_ranges.h"

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t n) {
    if (n == 0) return 0;
    int64_t size = data[0];
    std::size_t used = 1;
    if (data[0] >= 0x80) {
        if (n < 9) return 0;
        uint64_t v = 0;
        for (int i = 8; i >= 1; --i)
            v = (v << 8) | data[i];
        size = static_cast<int64_t>(v & INT64_MAX);
        used = 9;
    }
    const std::string_view text(reinterpret_cast<const char*>(data) + used, n - used);

    auto ranges = staticd::parseByteRanges(text, size);
    if (!ranges) {
        require(ranges.error().message == staticd::invalidRangeText ||
                ranges.error().message == staticd::noOverlapText);
        require(!text.empty());
        return 0;
    }
    if (text.empty()) require(ranges->empty());
    for (const staticd::ByteRange& r : *ranges) {
        require(r.start >= 0 && r.start < size);
        require(r.length >= 1 && r.length <= size - r.start);
        char out[staticd::contentRangeRoom];
        require(!staticd::formatContentRange(r, size, out).empty());
    }
    return 0;
}

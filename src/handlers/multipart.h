#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "handlers/byte_ranges.h"
#include "runtime/task.h"

namespace staticd {

class ResponseWriter;

inline constexpr std::size_t boundaryLength = 60;

// 30 bytes of getrandom(2) as 60 lower-case hexadecimal digits.
Result<std::string> makeBoundary();

// The exact length of the multipart/byteranges body for these ranges, laid
// out exactly as writeMultipartBody writes it.
int64_t multipartBodySize(std::span<const ByteRange> ranges, std::string_view contentType,
                          int64_t size, std::string_view boundary);

// Writes the body part by part, reading each range from fd at its offset;
// the frame keeps what it reads. Stops silently when a read fails, the file
// is short, or writing fails.
Task<void> writeMultipartBody(ResponseWriter& w, int fd, std::vector<ByteRange> ranges,
                              std::string contentType, int64_t size, std::string boundary);

}  // namespace staticd

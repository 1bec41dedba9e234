#pragma once

#include <cstdint>
#include <string_view>

#include "handlers/file_time.h"
#include "runtime/task.h"

namespace staticd {

class ResponseWriter;
struct HttpRequest;

// Answers a request for one open regular file (or other non-directory):
// validators, preconditions, media type, ranges, and the body.
Task<void> deliverContent(ResponseWriter& w, HttpRequest& r, std::string_view name,
                          FileTime modificationTime, int64_t size, int fd);

}  // namespace staticd

#pragma once

#include <string_view>

#include "runtime/task.h"

namespace staticd {

class ResponseWriter;

// The one plain-text error reply of the file-serving path: Content-Type
// text/plain; charset=utf-8 (replacing any), X-Content-Type-Options: nosniff,
// the status, and message plus a line feed as the whole body.
Task<void> replyError(ResponseWriter& w, std::string_view message, int status);

}  // namespace staticd

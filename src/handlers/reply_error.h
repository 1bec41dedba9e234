#pragma once

#include <string_view>

#include "runtime/task.h"

namespace staticd {

class ResponseWriter;

// The one plain-text error reply of the file-serving path: Content-Type
// text/plain; charset=utf-8 (replacing any), X-Content-Type-Options: nosniff,
// the status, and text, the message with its line feed, as the whole body.
// The caller keeps text until the reply has been awaited.
Task<void> replyError(ResponseWriter& w, std::string_view text, int status);

}  // namespace staticd

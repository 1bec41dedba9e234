#include "handlers/reply_error.h"

#include "server/response_writer.h"

namespace staticd {

namespace {

Task<void> writeLongError(ResponseWriter& w, std::string_view text) {
    (void)co_await w.writeBody(text);
}

}  // namespace

// The text is one write: against a declared Content-Length the body is
// accepted or refused whole, never cut at the line feed. A short one is
// copied into the body buffer without a coroutine.
Task<void> replyError(ResponseWriter& w, std::string_view text, int status) {
    ResponseHeaders& h = w.headers();
    h.set("Content-Type", "text/plain; charset=utf-8");
    h.set("X-Content-Type-Options", "nosniff");
    w.writeStatus(status);
    if (!w.bodyFits(text.size())) return writeLongError(w, text);
    // As bodyFits promised, the write is finished when writeBody returns.
    (void)w.writeBody(text).await_resume();
    return {};
}

}  // namespace staticd

#include "handlers/reply_error.h"

#include <cstring>
#include <string>

#include "server/response_writer.h"

namespace staticd {

namespace {

Task<void> writeLongError(ResponseWriter& w, std::string_view message) {
    std::string text(message);
    text += '\n';
    (void)co_await w.writeBody(text);
}

}  // namespace

// The message and its line feed are one write: against a declared
// Content-Length the body is accepted or refused whole, never cut at the line
// feed. A short one is copied into the body buffer without a coroutine.
Task<void> replyError(ResponseWriter& w, std::string_view message, int status) {
    ResponseHeaders& h = w.headers();
    h.set("Content-Type", "text/plain; charset=utf-8");
    h.set("X-Content-Type-Options", "nosniff");
    w.writeStatus(status);
    char text[128];
    if (message.size() >= sizeof text || !w.bodyFits(message.size() + 1))
        return writeLongError(w, message);
    std::memcpy(text, message.data(), message.size());
    text[message.size()] = '\n';
    // As bodyFits promised, the write is finished when writeBody returns.
    (void)w.writeBody(std::string_view(text, message.size() + 1)).await_resume();
    return {};
}

}  // namespace staticd

#include "handlers/reply_error.h"

#include <cstring>
#include <string>

#include "server/response_writer.h"

namespace staticd {

Task<void> replyError(ResponseWriter& w, std::string_view message, int status) {
    ResponseHeaders& h = w.headers();
    h.set("Content-Type", "text/plain; charset=utf-8");
    h.set("X-Content-Type-Options", "nosniff");
    w.writeStatus(status);
    // One write for message and line feed: against a declared Content-Length
    // the body is accepted or refused whole, never cut at the line feed.
    char small[128];
    std::string large;
    char* text = small;
    if (message.size() + 1 > sizeof small) {
        large.resize(message.size() + 1);
        text = large.data();
    }
    std::memcpy(text, message.data(), message.size());
    text[message.size()] = '\n';
    (void)co_await w.writeBody(std::string_view(text, message.size() + 1));
}

}  // namespace staticd

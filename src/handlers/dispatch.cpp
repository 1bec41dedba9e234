#include "handlers/dispatch.h"

#include <cstddef>

#include "handlers/router.h"
#include "server/http_request.h"
#include "server/request_body.h"
#include "server/response_writer.h"

namespace staticd {

namespace {

constexpr std::size_t optionsBodyLimit = 4096;

// Content-Length: 0 and, after discarding a body of at most 4096 bytes, no
// status of its own: the connection layer completes the 200. A longer body
// is not read on and the connection closes after the answer.
Task<void> answerOptionsAsterisk(ResponseWriter& w, HttpRequest& r) {
    w.headers().set("Content-Length", "0");
    if (r.declaredLength == 0 || r.body == nullptr) co_return;
    // Asking for one byte past the allowance is what tells a body of exactly
    // the limit from a longer one.
    char discard[optionsBodyLimit + 1];
    std::size_t allowance = optionsBodyLimit;
    for (;;) {
        Result<std::size_t> n = co_await r.body->read(discard, allowance + 1);
        if (!n || *n == 0) co_return;
        if (*n > allowance) {
            w.markRequestTooLarge();
            co_return;
        }
        allowance -= *n;
    }
}

}  // namespace

// Handlers that only pass a request on return the next task instead of
// awaiting it: one coroutine frame less per request.
Task<void> RequestDispatcher::serveRequest(ResponseWriter& w, HttpRequest& r) {
    if (std::string_view(r.target) != "*") return router_.serveRequest(w, r);
    if (std::string_view(r.method) == "OPTIONS") return answerOptionsAsterisk(w, r);
    if (r.atLeast11()) w.headers().set("Connection", "close");
    w.writeStatus(400);
    return {};
}

}  // namespace staticd

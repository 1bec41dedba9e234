#include "handlers/dispatch.h"

#include <cstddef>

#include "handlers/router.h"
#include "server/http_request.h"
#include "server/request_body.h"
#include "server/response_writer.h"

namespace staticd {

namespace {

constexpr std::size_t optionsBodyLimit = 4096;

}  // namespace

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

// Handlers that only pass a request on return the next task instead of
// awaiting it: one coroutine frame less per request.
Task<void> dispatchRequest(Router& router, ResponseWriter& w, HttpRequest& r) {
    if (std::string_view(r.target) != "*") return router.serveRequest(w, r);
    if (std::string_view(r.method) == "OPTIONS") return answerOptionsAsterisk(w, r);
    if (r.atLeast11()) w.headers().set("Connection", "close");
    w.writeStatus(400);
    return {};
}

Task<void> RequestDispatcher::serveRequest(ResponseWriter& w, HttpRequest& r) {
    return dispatchRequest(router_, w, r);
}

}  // namespace staticd

#include "handlers/router.h"

#include <cstddef>

#include "base/byte_set.h"
#include "base/escape.h"
#include "handlers/clean_request_path.h"
#include "handlers/reply_error.h"
#include "server/http_request.h"
#include "server/request_body.h"
#include "server/response_writer.h"
#include "server/status_text.h"

namespace staticd {

namespace {

constexpr std::size_t optionsBodyLimit = 4096;

// The path set without "@", "/", "?" and ":".
constexpr ByteSet userInfoSafe = alphanumericPlus("-._~$&+,;=");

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

// 301 with Location the target with bytes >= 0x80 percent-encoded; a GET also
// gets a short HTML note linking to it. The frame owns the target for as long
// as the lazily started redirect runs.
Task<void> redirectTo(ResponseWriter& w, const HttpRequest& r, std::string target) {
    w.headers().setOutside("Location", percentEncodeHighBytes(target));
    w.writeStatus(301);
    if (std::string_view(r.method) != "GET") co_return;
    std::string note;
    note.reserve(target.size() + 48);
    note += "<a href=\"";
    appendEscapedHtmlText(note, target);
    note += "\">";
    note += statusText(301);
    note += "</a>.\n\n";
    (void)co_await w.writeBody(note);
}

}  // namespace

// Not a coroutine: the chosen answer's task is returned to the caller, so a
// routed request costs no frame here.
Task<void> Router::serveRequest(ResponseWriter& w, HttpRequest& r) {
    if (std::string_view(r.target) == "*") {
        if (std::string_view(r.method) == "OPTIONS") return answerOptionsAsterisk(w, r);
        if (r.atLeast11()) w.headers().set("Connection", "close");
        w.writeStatus(400);
        return {};
    }
    const std::string& path = r.url.path;
    r.url.cleanPath = isCleanRequestPath(path);
    if (!r.url.cleanPath && std::string_view(r.method) != "CONNECT")
        return redirectTo(w, r, serializeRedirectTarget(r.url, cleanRequestPath(path)));
    if (!path.starts_with('/')) return replyError(w, "404 page not found\n", 404);
    return route_.serveRequest(w, r);
}

std::string serializeRedirectTarget(const RequestUrl& url, std::string_view cleanPath) {
    std::string out;
    out.reserve(url.scheme.size() + url.host.size() + cleanPath.size() + url.rawQuery.size() + 8);
    if (!url.scheme.empty()) {
        out += url.scheme;
        out += ':';
    }
    if (!url.opaque.empty()) {
        out += url.opaque;
    } else {
        if (!url.scheme.empty() || !url.host.empty() || url.user) {
            out += "//";
            if (url.user) {
                appendPercentEncoded(out, url.user->name, userInfoSafe);
                if (url.user->password) {
                    out += ':';
                    appendPercentEncoded(out, *url.user->password, userInfoSafe);
                }
                out += '@';
            }
            appendPercentEncoded(out, url.host, hostSafe);
        }
        appendPercentEncoded(out, cleanPath, urlPathSafe);
    }
    if (url.loneQuestionMark || !url.rawQuery.empty()) {
        out += '?';
        out += url.rawQuery;
    }
    return out;
}

}  // namespace staticd

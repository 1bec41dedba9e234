#include "handlers/router.h"

#include "base/byte_set.h"

#include <algorithm>
#include <array>

#include "base/escape.h"
#include "handlers/clean_request_path.h"
#include "handlers/reply_error.h"
#include "server/http_request.h"
#include "server/response_writer.h"
#include "server/status_text.h"

namespace staticd {

namespace {

// The path set without "@", "/", "?" and ":".
constexpr ByteSet userInfoSafe = alphanumericPlus("-._~$&+,;=");

bool patternMatches(std::string_view pattern, std::string_view path) {
    if (pattern.empty()) return false;
    if (pattern.back() != '/') return pattern == path;
    return path.starts_with(pattern);
}

}  // namespace

void Router::registerRoute(std::string pattern, RequestHandler& handler) {
    if (!pattern.empty() && pattern[0] != '/') hostPatterns_ = true;
    for (Route& route : routes_)
        if (route.first == pattern) {
            route.second = &handler;
            return;
        }
    // Longest first: the first pattern that matches is the longest, as no two
    // patterns of one length match the same path.
    auto at = std::find_if(routes_.begin(), routes_.end(),
                           [&](const Route& r) { return r.first.size() < pattern.size(); });
    routes_.emplace(at, std::move(pattern), &handler);
}

const Router::Route* Router::match(std::string_view path) const {
    for (const Route& route : routes_)
        if (patternMatches(route.first, path)) return &route;
    return nullptr;
}

const Router::Route* Router::lookup(std::string_view host, std::string_view path) const {
    if (hostPatterns_) {
        std::string qualified;
        qualified.reserve(host.size() + path.size());
        qualified += host;
        qualified += path;
        if (const Route* route = match(qualified)) return route;
    }
    return match(path);
}

Router::Selection Router::selectHandler(const HttpRequest& r) const {
    Selection s;
    const std::string& path = r.url.path;
    s.cleanPath = isCleanRequestPath(path);
    if (!s.cleanPath && std::string_view(r.method) != "CONNECT") {
        std::string clean = cleanRequestPath(path);
        s.answer = Answer::redirect;
        s.redirectTarget = serializeRedirectTarget(r.url, clean);
        if (const Route* route = lookup(r.host, clean)) s.pattern = route->first;
        return s;
    }
    if (const Route* route = lookup(r.host, path)) {
        s.answer = Answer::route;
        s.handler = route->second;
        s.pattern = route->first;
    }
    return s;
}

namespace {

// 301 with Location the target with bytes >= 0x80 percent-encoded; a GET also
// gets a short HTML note linking to it. The frame owns the target for as long
// as the lazily started redirect runs.
Task<void> redirectTo(ResponseWriter& w, const HttpRequest& r, std::string target) {
    w.headers().set("Location", percentEncodeHighBytes(target));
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
    Selection s = selectHandler(r);
    switch (s.answer) {
        case Answer::route:
            r.url.cleanPath = s.cleanPath;
            return s.handler->serveRequest(w, r);
        case Answer::redirect:
            return redirectTo(w, r, std::move(s.redirectTarget));
        case Answer::notFound:
            break;
    }
    return replyError(w, "404 page not found", 404);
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

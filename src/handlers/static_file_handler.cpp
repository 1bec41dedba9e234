#include "handlers/static_file_handler.h"

#include <cerrno>

#include "base/escape.h"
#include "base/http_date.h"
#include "base/paths.h"
#include "handlers/deliver_content.h"
#include "handlers/list_directory.h"
#include "handlers/preconditions.h"
#include "handlers/reply_error.h"
#include "server/http_request.h"
#include "server/response_writer.h"

namespace staticd {

namespace {

constexpr std::string_view indexSuffix = "/index.html";

// The lookup name: the request path cleaned, without a trailing slash except
// for the root. A path the router found clean needs no copy; any other (a
// CONNECT path is routed as received) is cleaned here.
std::string_view lookupName(const RequestUrl& url, std::string& storage) {
    std::string_view path = url.path;
    if (url.cleanPath) {
        if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
        return path;
    }
    storage = cleanLexically(path);
    return storage;
}

// ENOENT is 404, EACCES and EPERM are 403, everything else (a NUL in the
// name included) is 500. The messages are static texts, so the reply may
// start after e is gone.
Task<void> replyFileError(ResponseWriter& w, const Error& e) {
    switch (e.code) {
        case ENOENT:
            return replyError(w, "404 page not found\n", 404);
        case EACCES:
        case EPERM:
            return replyError(w, "403 Forbidden\n", 403);
        default:
            return replyError(w, "500 Internal Server Error\n", 500);
    }
}

// Keeps the open file for as long as the answer that reads it runs.
Task<void> holdOpen([[maybe_unused]] FileHandle file, Task<void> answer) {
    co_await answer;
}

// 301 to a relative target, with "?" and the raw query when there is one.
// No body and no Content-Type.
void redirectRelative(ResponseWriter& w, const HttpRequest& r, std::string_view target) {
    std::string location;
    location.reserve(target.size() + 1 + r.url.rawQuery.size());
    location += target;
    if (!r.url.rawQuery.empty()) {
        location += '?';
        location += r.url.rawQuery;
    }
    w.headers().setOutside("Location", location);
    w.writeStatus(301);
}

}  // namespace

// Not a coroutine: the answer's task is handed back to the caller, and only
// one that still reads the file holds it in a frame of its own.
Task<void> StaticFileHandler::serveRequest(ResponseWriter& w, HttpRequest& r) {
    std::string& path = r.url.path;
    if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');

    // Decided on the request path before anything is opened, so the index
    // page is only ever served under its directory's URL.
    if (path.ends_with(indexSuffix)) {
        redirectRelative(w, r, "./");
        return {};
    }

    std::string cleaned;
    std::string_view name = lookupName(r.url, cleaned);
    Result<OpenFile> file = root_.open(name);
    if (!file) return replyFileError(w, file.error());

    // Canonical URLs: a directory ends in "/", nothing else does. The target
    // is formed like a listing's link, so that a name holding "#", "?", "%"
    // or high bytes leads back to the same object.
    const bool trailingSlash = path.back() == '/';
    if (file->directory != trailingSlash) {
        std::string target;
        std::string_view base = baseName(path);
        if (file->directory) {
            appendRelativeReference(target, base, urlPathSafe);
            target += '/';
        } else {
            target += "../";
            appendPercentEncoded(target, base, urlPathSafe);
        }
        redirectRelative(w, r, target);
        return {};
    }

    // The media type goes by the extension of the last segment, which
    // fileExtension finds in the whole name.
    std::string_view fileName = name;
    if (file->directory) {
        std::string indexName;
        indexName.reserve(name.size() + indexSuffix.size());
        if (name != "/") indexName += name;
        indexName += indexSuffix;
        // Any failure with the index page leaves the directory in place.
        if (Result<OpenFile> index = root_.open(indexName)) {
            *file = std::move(*index);
            fileName = indexSuffix.substr(1);
        }
    }

    if (file->directory) {
        if (evaluateIfModifiedSince(r.method, r.headers.get("If-Modified-Since"),
                                    file->modificationTime) == ConditionResult::conditionFalse) {
            answerNotModified(w);
            return {};
        }
        char date[httpDateLength];
        formatHttpDate(file->modificationTime.sec, date);
        w.headers().set("Last-Modified", std::string_view(date, sizeof date));
        const int fd = file->handle.fd();
        return holdOpen(std::move(file->handle), listDirectory(w, fd));
    }

    // Pipes, sockets and devices are never handed to content delivery: their
    // reported size is no promise of their content.
    if (!file->regular) return replyError(w, "403 Forbidden\n", 403);
    Task<void> answer =
        deliverContent(w, r, fileName, file->modificationTime, file->size, file->handle.fd());
    // An answer that has nothing left to run no longer needs the file.
    if (answer.await_ready()) return answer;
    return holdOpen(std::move(file->handle), std::move(answer));
}

}  // namespace staticd

#include "handlers/static_file_handler.h"

#include "base/escape.h"
#include "base/http_date.h"
#include "base/paths.h"
#include "handlers/deliver_content.h"
#include "handlers/list_directory.h"
#include "handlers/map_file_error.h"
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

// The messages are static texts, so the reply may start after e is gone.
Task<void> replyFileError(ResponseWriter& w, const Error& e) {
    FileErrorReply reply = mapFileError(e);
    return replyError(w, reply.message, reply.status);
}

}  // namespace

void redirectRelative(ResponseWriter& w, const HttpRequest& r, std::string_view target) {
    std::string location;
    location.reserve(target.size() + 1 + r.url.rawQuery.size());
    location += target;
    if (!r.url.rawQuery.empty()) {
        location += '?';
        location += r.url.rawQuery;
    }
    w.headers().set("Location", location);
    w.writeStatus(301);
}

Task<void> StaticFileHandler::serveRequest(ResponseWriter& w, HttpRequest& r) {
    std::string& path = r.url.path;
    if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');

    // Decided on the request path before anything is opened, so the index
    // page is only ever served under its directory's URL.
    if (path.ends_with(indexSuffix)) {
        redirectRelative(w, r, "./");
        co_return;
    }

    std::string cleaned;
    std::string_view name = lookupName(r.url, cleaned);
    Result<FileHandle> file = root_.open(name);
    if (!file) {
        co_await replyFileError(w, file.error());
        co_return;
    }
    Result<FileStatus> status = file->status();
    if (!status) {
        co_await replyFileError(w, status.error());
        co_return;
    }

    // Canonical URLs: a directory ends in "/", nothing else does. The target
    // is formed like a listing's link, so that a name holding "#", "?", "%"
    // or high bytes leads back to the same object.
    const bool trailingSlash = path.back() == '/';
    if (status->directory != trailingSlash) {
        std::string target;
        std::string_view base = baseName(path);
        if (status->directory) {
            appendRelativeReference(target, base, urlPathSafe);
            target += '/';
        } else {
            target += "../";
            appendPercentEncoded(target, base, urlPathSafe);
        }
        redirectRelative(w, r, target);
        co_return;
    }

    std::string_view fileName = baseName(name);
    if (status->directory) {
        std::string indexName;
        indexName.reserve(name.size() + indexSuffix.size());
        if (name != "/") indexName += name;
        indexName += indexSuffix;
        // Any failure with the index page leaves the directory in place.
        if (Result<FileHandle> index = root_.open(indexName)) {
            if (Result<FileStatus> indexStatus = index->status()) {
                *file = std::move(*index);
                *status = *indexStatus;
                fileName = indexSuffix.substr(1);
            }
        }
    }

    if (status->directory) {
        if (evaluateIfModifiedSince(r.method, r.headers.get("If-Modified-Since"),
                                    status->modificationTime) == ConditionResult::conditionFalse) {
            answerNotModified(w);
            co_return;
        }
        char date[httpDateLength];
        formatHttpDate(status->modificationTime.sec, date);
        w.headers().set("Last-Modified", std::string_view(date, sizeof date));
        co_await listDirectory(w, *file);
        co_return;
    }

    // Pipes, sockets and devices are never handed to content delivery: their
    // reported size is no promise of their content.
    if (!status->regular) {
        co_await replyError(w, "403 Forbidden", 403);
        co_return;
    }
    co_await deliverContent(w, r, fileName, status->modificationTime, status->size, file->fd());
}

}  // namespace staticd

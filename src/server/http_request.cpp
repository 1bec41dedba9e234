#include "server/http_request.h"

#include "base/text.h"

namespace staticd {

void RequestUrl::clear() {
    scheme.clear();
    opaque.clear();
    user.reset();
    host.clear();
    path.clear();
    cleanPath = false;
    rawPath.clear();
    loneQuestionMark = false;
    rawQuery.clear();
}

void HttpRequest::clear() {
    method.clear();
    target.clear();
    url.clear();
    protocol.clear();
    major = 0;
    minor = 0;
    headers.clear();
    host.clear();
    declaredLength = 0;
    chunked = false;
    closeRequested = false;
    http2Upgrade = false;
    trailerNames.clear();
    trailers.clear();
    body = nullptr;
    keepAliveWish = false;
    closeWish = false;
}

void HttpRequest::releaseLargeStorage() {
    for (std::string* s : {&method, &target, &protocol, &host, &url.scheme, &url.opaque, &url.host,
                           &url.path, &url.rawPath, &url.rawQuery})
        releaseIfLarge(*s);
    if (url.user) url.user.reset();
    headers.clear();
    trailers.clear();
    if (trailerNames.capacity() > 16) std::vector<std::string>().swap(trailerNames);
}

}  // namespace staticd

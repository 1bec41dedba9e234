#include "server/http_request.h"

#include "base/kept_pieces.h"

namespace staticd {

namespace {

// A piece that a large head made grow is given back, not kept for the next
// request: pooled records would hold it for good. One that is empty was left
// small by the last clear, as nothing empties a text it filled.
template <class T>
void clearKeepingSmall(T& v) {
    if (v.empty()) return;
    if (v.capacity() * sizeof(typename T::value_type) > smallPieceBytes)
        T().swap(v);
    else
        v.clear();
}

}  // namespace

void HttpRequest::clear() {
    for (std::string* s :
         {&url.scheme, &url.opaque, &url.host, &url.path, &url.rawPath, &url.rawQuery})
        clearKeepingSmall(*s);
    clearKeepingSmall(trailerNames);
    url.user.reset();
    url.cleanPath = url.loneQuestionMark = false;
    method = target = protocol = host = hostField = {};
    hostFields = 0;
    major = minor = 0;
    headers.clear();
    trailers.clear();
    declaredLength = 0;
    chunked = http2Upgrade = oddField = expectContinue = expectationFailed = false;
    options = {};
    body = nullptr;
}

}  // namespace staticd

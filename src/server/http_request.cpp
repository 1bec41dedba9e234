#include "server/http_request.h"

#include "base/kept_pieces.h"

namespace staticd {

void HttpRequest::clear() {
    // A string that a large head made grow is given back, not kept for the
    // next request: pooled records would hold it for good.
    auto reset = [](std::string& s) {
        if (s.capacity() > smallPieceBytes)
            std::string().swap(s);
        else
            s.clear();
    };
    for (std::string* s :
         {&url.scheme, &url.opaque, &url.host, &url.path, &url.rawPath, &url.rawQuery})
        reset(*s);
    url.user.reset();
    url.cleanPath = false;
    url.loneQuestionMark = false;
    method = target = protocol = host = hostField = {};
    hostFields = 0;
    major = 0;
    minor = 0;
    headers.clear();
    declaredLength = 0;
    chunked = false;
    http2Upgrade = false;
    options = {};
    if (trailerNames.capacity() * sizeof(std::string) > smallPieceBytes)
        std::vector<std::string>().swap(trailerNames);
    trailerNames.clear();
    trailers.clear();
    body = nullptr;
}

}  // namespace staticd

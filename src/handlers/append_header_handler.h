#pragma once

#include <string>

#include "server/request_handler.h"

namespace staticd {

// Sets the configured header (replacing any value under its name) and hands
// the request on to the file server.
class AppendHeaderHandler : public RequestHandler {
  public:
    // header and value are non-empty; the name is kept in canonical form and
    // the value verbatim.
    AppendHeaderHandler(std::string header, std::string value, RequestHandler& fileServer);

    Task<void> serveRequest(ResponseWriter& w, HttpRequest& r) override;

  private:
    std::string header_;
    std::string headerValue_;
    RequestHandler& fileServer_;
};

}  // namespace staticd

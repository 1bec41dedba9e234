#pragma once

#include <string>
#include <string_view>

#include "server/request_handler.h"

namespace staticd {

struct RequestUrl;

// The first step of every accepted request, holding the one route: the
// catch-all pattern "/". The target "*" is answered here (OPTIONS * as the
// server-wide request, any other method with a 400 and, from HTTP/1.1 on,
// Connection: close); an unclean path of any method but CONNECT is
// redirected to its clean form; a path that does not begin with "/" (a
// CONNECT target in authority form) matches no route and is not found.
// Every other request goes to the route, with url.cleanPath set.
class Router : public RequestHandler {
  public:
    explicit Router(RequestHandler& route) : route_(route) {}

    Task<void> serveRequest(ResponseWriter& w, HttpRequest& r) override;

  private:
    RequestHandler& route_;
};

// The parsed target written back out with cleanPath as its path: scheme,
// authority (user info and host percent-encoded), the escaped path, and "?"
// with the raw query as received. An opaque part replaces authority and path.
std::string serializeRedirectTarget(const RequestUrl& url, std::string_view cleanPath);

}  // namespace staticd

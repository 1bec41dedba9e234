#pragma once

#include "server/request_handler.h"

namespace staticd {

class Router;

// The first step of every accepted request: the target "*" is answered
// here (OPTIONS * as the server-wide request, any other method with a 400
// and, from HTTP/1.1 on, Connection: close), every path goes to the router.
class RequestDispatcher : public RequestHandler {
  public:
    explicit RequestDispatcher(Router& router) : router_(router) {}
    Task<void> serveRequest(ResponseWriter& w, HttpRequest& r) override;

  private:
    Router& router_;
};

}  // namespace staticd

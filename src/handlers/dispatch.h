#pragma once

#include "server/request_handler.h"

namespace staticd {

class Router;

// The first step of every accepted request: the target "*" is answered
// here (OPTIONS * as the server-wide request, any other method with a 400
// and, from HTTP/1.1 on, Connection: close), every path goes to the router.
Task<void> dispatchRequest(Router& router, ResponseWriter& w, HttpRequest& r);

// Content-Length: 0 and, after discarding a body of at most 4096 bytes, no
// status of its own: the connection layer completes the 200. A longer body
// is not read on and the connection closes after the answer.
Task<void> answerOptionsAsterisk(ResponseWriter& w, HttpRequest& r);

class RequestDispatcher : public RequestHandler {
  public:
    explicit RequestDispatcher(Router& router) : router_(router) {}
    Task<void> serveRequest(ResponseWriter& w, HttpRequest& r) override;

  private:
    Router& router_;
};

}  // namespace staticd

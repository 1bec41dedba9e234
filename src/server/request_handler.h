/*
 * Abstract interface for answering one request; w and r must outlive the returned task.
 */
#pragma once

#include "runtime/task.h"

namespace staticd {

class ResponseWriter;
struct HttpRequest;

struct RequestHandler {
    virtual ~RequestHandler() = default;
    virtual Task<void> serveRequest(ResponseWriter& w, HttpRequest& r) = 0;
};

}  // namespace staticd

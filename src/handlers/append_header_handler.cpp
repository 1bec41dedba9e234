#include "handlers/append_header_handler.h"

#include "base/header_map.h"
#include "server/response_writer.h"

namespace staticd {

AppendHeaderHandler::AppendHeaderHandler(std::string header, std::string value,
                                         RequestHandler& fileServer)
    : header_(canonicalHeaderName(header)),
      headerValue_(std::move(value)),
      fileServer_(fileServer) {}

Task<void> AppendHeaderHandler::serveRequest(ResponseWriter& w, HttpRequest& r) {
    // The name was made canonical once, when the handler was built.
    w.headers().setOutside(header_, headerValue_);
    return fileServer_.serveRequest(w, r);
}

}  // namespace staticd

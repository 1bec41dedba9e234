#pragma once

#include <string>

#include "handlers/root_directory.h"
#include "server/request_handler.h"

namespace staticd {

// The end of the handler chain: maps the request path onto the root and
// answers with a canonical-URL redirect, an error reply, a directory answer
// (304 or listing), or the file's content.
class StaticFileHandler : public RequestHandler {
  public:
    explicit StaticFileHandler(std::string root) : root_(std::move(root)) {}

    Task<void> serveRequest(ResponseWriter& w, HttpRequest& r) override;

  private:
    RootDirectory root_;
};

}  // namespace staticd

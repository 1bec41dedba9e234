#pragma once

#include <string>

#include "runtime/task.h"

namespace staticd {

struct RequestHandler;

// Serves one accepted socket until it is closed; never throws. The remote
// address is the peer's as accepted ("1.2.3.4:5678", "[::1]:5678").
Task<void> serveConnection(int fd, std::string remoteAddress, RequestHandler& handler);

}  // namespace staticd

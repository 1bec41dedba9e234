#pragma once

#include "runtime/task.h"
#include "server/listener.h"

namespace staticd {

struct RequestHandler;

// Serves one accepted socket until it is closed; never throws. The remote
// address is the peer's as accepted.
Task<void> serveConnection(int fd, SocketAddress remoteAddress, RequestHandler& handler);

}  // namespace staticd

#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "runtime/task.h"

namespace staticd {

struct RequestHandler;

// Serves one accepted socket until it is closed; never throws. The remote
// address is the peer's as accepted; without it, it is asked of the socket.
Task<void> serveConnection(int fd, std::string remoteAddress, RequestHandler& handler);
Task<void> serveConnection(int fd, RequestHandler& handler);

// Opens the listener on address (":PORT") and accepts on the calling thread;
// returns only with the error that ended it.
Error runServer(std::string_view address, RequestHandler& handler);

}  // namespace staticd

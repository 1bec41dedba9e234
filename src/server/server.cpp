#include "server/server.h"

#include <csignal>

#include "runtime/worker_pool.h"
#include "server/listener.h"

namespace staticd {

Error runServer(std::string_view address, RequestHandler& handler) {
    // sendfile(2) has no MSG_NOSIGNAL: a peer that goes away mid-body must
    // cost only its connection, never the process.
    std::signal(SIGPIPE, SIG_IGN);
    auto listener = openListener(address);
    if (!listener) return listener.error();
    // The workers are never stopped or joined: when accepting fails the
    // process ends at once, cutting the connections in progress.
    auto* pool = new WorkerPool(WorkerPool::defaultCount(),
                                [&handler](int fd) { spawn(serveConnection(fd, handler)); });
    return acceptLoop(*listener, [pool](int fd) { pool->dispatch(fd); });
}

}  // namespace staticd

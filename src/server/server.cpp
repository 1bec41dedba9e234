#include "server/server.h"

#include "runtime/worker_pool.h"
#include "server/listener.h"

namespace staticd {

Error runServer(std::string_view address, RequestHandler& handler) {
    auto listener = openListener(address);
    if (!listener) return listener.error();
    WorkerPool pool(WorkerPool::defaultCount(),
                    [&handler](int fd) { spawn(serveConnection(fd, handler)); });
    return acceptLoop(*listener, [&pool](int fd) { pool.dispatch(fd); });
}

}  // namespace staticd

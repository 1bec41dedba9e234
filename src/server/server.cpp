#include "server/server.h"

#include <csignal>
#include <exception>

#include "runtime/worker_pool.h"
#include "server/accept.h"
#include "server/listener.h"

namespace staticd {

Error runServer(std::string_view address, RequestHandler& handler) {
    // sendfile(2) has no MSG_NOSIGNAL: a peer that goes away mid-body must
    // cost only its connection, never the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Nothing here is torn down: when accepting fails the process ends at
    // once, cutting the connections in progress. The workers exist before
    // the port accepts its first connection.
    WorkerPool* pool;
    try {
        pool = new WorkerPool(WorkerPool::defaultCount());
    } catch (const std::exception& e) {
        return Error{e.what()};
    }
    auto opened = openListener(address);
    if (!opened) return opened.error();
    auto* listener = new Listener(std::move(*opened));
    auto* accept = new AcceptGroup(*listener, handler);
    accept->start(*pool);
    Error error = accept->wait();
    listener->close();
    return error;
}

}  // namespace staticd

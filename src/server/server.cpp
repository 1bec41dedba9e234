#include "server/server.h"

#include <csignal>
#include <exception>

#include "runtime/worker_pool.h"
#include "server/accept.h"
#include "server/listener.h"

namespace staticd {

Error runServer(std::string_view address, RequestHandler& handler,
                const std::function<void()>& onListening) {
    // sendfile(2) has no MSG_NOSIGNAL: a peer that goes away mid-body must
    // cost only its connection, never the process.
    std::signal(SIGPIPE, SIG_IGN);
    auto opened = openListener(address);
    if (!opened) return opened.error();
    auto* listener = new Listener(std::move(*opened));
    // Still the only thread: what onListening does to the process binds
    // every worker started after it.
    onListening();
    // Nothing here is torn down: when accepting fails the process ends at
    // once, cutting the connections in progress. Connections that arrive
    // before the workers run wait in the listen queue.
    WorkerPool* pool;
    try {
        pool = new WorkerPool(WorkerPool::defaultCount());
    } catch (const std::exception& e) {
        return Error{e.what()};
    }
    auto* accept = new AcceptGroup(*listener, handler, *pool);
    Error error = accept->wait();
    listener->close();
    return error;
}

}  // namespace staticd

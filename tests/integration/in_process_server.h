#pragma once

// An in-process server over loopback for wire tests of the connection layer:
// the accept group that production runs, on a small WorkerPool, with a test
// handler in place of the file-serving chain. Log lines are captured.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/task.h"
#include "runtime/worker_pool.h"
#include "server/accept.h"
#include "server/http_request.h"
#include "server/listener.h"
#include "server/request_handler.h"
#include "server/response_writer.h"
#include "support/http_text.h"
#include "support/log_lines.h"

namespace staticd::test {

// Returns the coroutine that answers one request. The function itself may
// capture; the coroutine it starts takes its state by value.
using HandlerFn = std::function<Task<void>(ResponseWriter&, HttpRequest&)>;

class InProcessServer {
  public:
    explicit InProcessServer(HandlerFn fn, bool ipv6 = false, unsigned workers = 2);
    // Shuts the listener down, which ends accepting on every worker, waits
    // (bounded) until every connection has ended and stops the workers.
    // Clients must be closed before.
    ~InProcessServer();
    InProcessServer(const InProcessServer&) = delete;
    InProcessServer& operator=(const InProcessServer&) = delete;

    int port() const { return port_; }
    bool ipv6() const { return ipv6_; }
    // Everything logged since the server started, date prefixes included.
    std::string logText() const;
    // Log messages, one per line, with the 20-byte date prefix removed.
    std::vector<std::string> logMessages() const;
    // Waits (bounded) until every accepted connection has ended.
    bool waitAllClosed(int timeoutMs = 5000) const;

  private:
    struct Handler : RequestHandler {
        HandlerFn fn;
        Task<void> serveRequest(ResponseWriter& w, HttpRequest& r) override { return fn(w, r); }
    };

    Handler handler_;
    bool ipv6_;
    int port_ = 0;
    int logFd_ = -1;
    Listener listener_{-1, {}};
    std::unique_ptr<WorkerPool> pool_;
    std::unique_ptr<AcceptGroup> accept_;
};

// Values a handler reports to the test thread. A handler records before its
// response is finished, so once the client has the response the record is
// there.
class Recorder {
  public:
    void put(std::string entry);
    std::vector<std::string> entries() const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

// A connected loopback client, closed at destruction.
class Client {
  public:
    explicit Client(const InProcessServer& server);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    int fd() const { return fd_; }
    // The client's own port, as the server sees it.
    int localPort() const;
    void send(std::string_view bytes) const;
    void shutdownWrite() const;
    // Exactly n bytes, or fewer when the connection ends or a bounded wait runs out.
    std::string read(std::size_t n, int timeoutMs = 10000) const;
    // Through the first empty line (a response head), or what came before the end.
    std::string readHead(int timeoutMs = 10000) const;
    // Everything up to the end of the connection (bounded).
    std::string readToEnd(int timeoutMs = 10000) const;
    // True when the server ended the connection before a byte arrived.
    bool atEnd(int timeoutMs = 10000) const;

  private:
    int fd_;
};

}  // namespace staticd::test

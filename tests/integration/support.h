#pragma once

// Helpers of the wire tests: the real binary as a child process and raw
// loopback sockets.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_text.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"

namespace staticd::test {

struct ServerOptions {
    std::optional<long> maxOpenFiles;  // RLIMIT_NOFILE of the child
    bool unprivileged = false;         // run as nobody/nogroup
    std::string workDir;               // the child's working directory, if set
};

// The staticd binary started with the given arguments; standard error goes
// to a temporary file. The child is killed at destruction.
class ServerProcess {
  public:
    explicit ServerProcess(std::vector<std::string> args, ServerOptions options = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Waits (bounded) until the port accepts connections.
    bool waitListening(int port, int timeoutMs = 5000) const;
    // Waits (bounded) for the exit status; nullopt if it still runs.
    std::optional<int> waitExit(int timeoutMs = 5000);
    // Waits (bounded) until standard error holds needle.
    bool waitForStderr(std::string_view needle, int timeoutMs = 5000) const;
    std::string stderrText() const;
    void kill();

  private:
    pid_t pid_ = -1;
    std::string stderrPath_;
    std::optional<int> status_;
};

// A port that was free a moment ago.
int freePort();

// Sets the descriptor limit of a running process (prlimit(2)), so a test
// can measure what the process holds at rest before tightening it.
void setDescriptorLimit(pid_t pid, long limit);

// The port of the TCP socket that process pid listens on (bounded wait);
// 0 if it does not listen or has exited.
int listeningPort(pid_t pid, int timeoutMs = 5000);

// A staticd started on a free port over root, with the extra flags, and
// already accepting connections.
struct RunningServer {
    RunningServer(const std::string& root, std::vector<std::string> extraArgs = {},
                  ServerOptions options = {});
    int port;
    ServerProcess process;
};

// Blocking client sockets with a receive time-out, so a test never hangs.
int connectTo(int port, bool ipv6 = false, int timeoutMs = 5000);
void sendAll(int fd, std::string_view bytes);
// Reads until the peer closes or the time-out passes.
std::string readUntilClose(int fd, int timeoutMs = 5000);
// Connects, sends the bytes, reads until the server closes the connection.
std::string exchange(int port, std::string_view request, int timeoutMs = 5000);

struct Response {
    std::string statusLine;
    std::vector<std::pair<std::string, std::string>> headers;  // in wire order
    std::string head;  // the whole head, with its empty line
    std::string body;  // chunked bodies are decoded
    std::optional<std::string> header(std::string_view name) const;
    int status() const;
};

// Reads one response from fd: the head, then the body by Content-Length,
// chunked coding, or until close. For answers to HEAD, pass bodyless.
std::optional<Response> readResponse(int fd, bool bodyless = false, int timeoutMs = 5000);

// One request on a fresh connection; the response read as readResponse does.
Response fetch(int port, std::string_view request, bool bodyless = false);

}  // namespace staticd::test

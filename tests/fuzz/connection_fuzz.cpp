// Whole connections: arbitrary bytes go into a connection that the accept
// group took from a local listening socket and serves on its worker, then the
// sending direction is shut down. What comes back must be a run of well-framed HTTP/1.x responses
// ending in the end of the connection, within a bounded time.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "base/logger.h"
#include "runtime/task.h"
#include "runtime/worker_pool.h"
#include "server/accept.h"
#include "server/http_request.h"
#include "server/listener.h"
#include "server/request_body.h"
#include "server/request_handler.h"
#include "server/response_writer.h"

using namespace staticd;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void failWith(const char* what, std::string_view out) {
    std::fprintf(stderr, "connection_fuzz: %s\n--- output (%zu bytes) ---\n%.*s\n", what,
                 out.size(), static_cast<int>(std::min<std::size_t>(out.size(), 4096)), out.data());
    std::abort();
}

// Bodies never begin with "HTTP/", so a response whose length was declared
// but whose body is absent is told apart as the answer to a HEAD.
Task<void> answer(ResponseWriter& w, HttpRequest& r) {
    std::string_view path = r.url.path;
    if (path.starts_with("/read")) {
        char buf[4096];
        int64_t total = 0;
        for (int i = 0; i < 1024; ++i) {
            auto n = co_await r.body->read(buf, sizeof buf);
            if (!n || *n == 0) break;
            total += static_cast<int64_t>(*n);
        }
        (void)co_await w.writeBody("read " + std::to_string(total));
    } else if (path.starts_with("/big")) {
        (void)co_await w.writeBody(std::string(3000, 'b'));
    } else if (path.starts_with("/len")) {
        w.headers().set("Content-Length", "5");
        (void)co_await w.writeBody("hello");
    } else if (path.starts_with("/short")) {
        w.headers().set("Content-Length", "9");
        (void)co_await w.writeBody("hello");
    } else if (path.starts_with("/trailer")) {
        w.headers().set("Trailer", "X-T");
        (void)co_await w.writeBody("t");
        w.headers().set("X-T", "1");
    } else if (path.starts_with("/304")) {
        w.writeStatus(304);
    } else if (path.starts_with("/throw")) {
        throw std::runtime_error("fuzz fault");
    } else {
        (void)co_await w.writeBody("ok");
    }
}

struct Handler : RequestHandler {
    Task<void> serveRequest(ResponseWriter& w, HttpRequest& r) override { return answer(w, r); }
};

// The address of the listening socket: a name of this process in the
// abstract namespace, which leaves no file behind and takes no port.
sockaddr_un listenAddress() {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path + 1, sizeof a.sun_path - 1, "staticd-connection-fuzz-%d",
                  static_cast<int>(::getpid()));
    return a;
}

Listener openLocalListener() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un a = listenAddress();
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd, 128) != 0) {
        std::perror("connection_fuzz: listening socket");
        std::abort();
    }
    return Listener(fd, "connection-fuzz");
}

// One worker for the whole run; it outlives every input and the process
// ends with it still running.
struct Server {
    Handler handler;
    Listener listener = openLocalListener();
    WorkerPool pool{1};
    AcceptGroup accept{listener, handler, pool};
};

Server& server() {
    static Server* s = [] {
        int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        setLogFd(devNull);
        return new Server;
    }();
    return *s;
}

// A connection to the server, made non-blocking once it is queued.
int connectClient() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = listenAddress();
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        !setFlagsAfterCreation(fd)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int msLeft(Clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

std::size_t hexValue(std::string_view s, bool& ok) {
    ok = !s.empty() && s.size() <= 8;
    std::size_t v = 0;
    for (char c : s) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) ok = false;
        v = v * 16 + static_cast<std::size_t>(d < 0 ? 0 : d);
    }
    return v;
}

std::string_view headerValue(std::string_view head, std::string_view name) {
    std::string key = "\r\n" + std::string(name) + ": ";
    auto at = head.find(key);
    if (at == std::string_view::npos) return {};
    auto start = at + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
}

// Walks the responses; aborts on anything that is not one.
void checkResponses(std::string_view out) {
    std::size_t pos = 0;
    while (pos < out.size()) {
        std::string_view rest = out.substr(pos);
        if (!rest.starts_with("HTTP/1.")) failWith("a response does not begin with HTTP/1.", out);
        auto headEnd = rest.find("\r\n\r\n");
        if (headEnd == std::string_view::npos) failWith("a response head never ends", out);
        std::string_view head = rest.substr(0, headEnd + 2);
        std::string_view body = rest.substr(headEnd + 4);
        if (head.size() < 12) failWith("short status line", out);
        int status = std::atoi(std::string(head.substr(9, 3)).c_str());
        if (status == 100 || status == 304 || status == 204) {
            pos += headEnd + 4;
            continue;
        }
        std::string_view te = headerValue(head, "Transfer-Encoding");
        std::string_view cl = headerValue(head, "Content-Length");
        if (te == "chunked") {
            std::size_t at = 0;
            for (;;) {
                auto lf = body.find("\r\n", at);
                if (lf == std::string_view::npos) failWith("chunk size line cut off", out);
                bool ok;
                std::size_t size = hexValue(body.substr(at, lf - at), ok);
                if (!ok) failWith("bad chunk size line", out);
                at = lf + 2;
                if (size == 0) {
                    auto end = body.find("\r\n\r\n", at - 2);
                    if (end == std::string_view::npos) failWith("trailer section cut off", out);
                    at = end + 4;
                    break;
                }
                if (body.size() < at + size + 2 || body.substr(at + size, 2) != "\r\n")
                    failWith("chunk data cut off", out);
                at += size + 2;
            }
            pos += headEnd + 4 + at;
        } else if (!cl.empty()) {
            std::size_t n = std::strtoul(std::string(cl).c_str(), nullptr, 10);
            if (body.empty() || body.starts_with("HTTP/1.")) {
                pos += headEnd + 4;  // the answer to a HEAD
            } else if (body.size() >= n) {
                pos += headEnd + 4 + n;
            } else {
                break;  // a handler that wrote less than it declared: the end follows
            }
        } else {
            break;  // ended by the close
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Server& s = server();
    const int client = connectClient();
    if (client < 0) return 0;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::string out;
    bool sending = true;
    if (in.empty()) {
        ::shutdown(client, SHUT_WR);
        sending = false;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    char buf[65536];
    for (;;) {
        pollfd p{client, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
        int r = ::poll(&p, 1, msLeft(deadline));
        if (r == 0) failWith("the server neither answered nor ended the connection", out);
        if (r < 0) continue;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n == 0) break;
            if (n > 0) out.append(buf, static_cast<std::size_t>(n));
            if (n < 0 && errno != EAGAIN && errno != EINTR) break;
        }
        if (sending && (p.revents & POLLOUT)) {
            ssize_t n = ::send(client, in.data(), in.size(), MSG_NOSIGNAL);
            if (n > 0) in.remove_prefix(static_cast<std::size_t>(n));
            // The server may end the connection before taking everything.
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || in.empty()) {
                ::shutdown(client, SHUT_WR);
                sending = false;
            }
        }
    }
    ::close(client);
    checkResponses(out);

    // Connections in their close wait end by themselves; one that never does
    // shows up here.
    if (s.pool.connections() > 32) {
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (s.pool.connections() > 0) {
            if (Clock::now() > until) failWith("connections never ended", out);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return 0;
}

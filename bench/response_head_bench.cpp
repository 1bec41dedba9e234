// Writing one typical response (head and a small body) through a
// ResponseWriter into a socketpair whose peer is drained after each response.
// Every socket operation completes at once, so the coroutines never suspend
// and no event loop is needed.
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <string_view>

#include "runtime/task.h"
#include "server/connection.h"
#include "server/http_request.h"
#include "server/response_writer.h"

namespace staticd {
namespace {

struct Wire {
    int fds[2] = {-1, -1};
    Wire() {
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds);
        int size = 1 << 20;
        ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    ~Wire() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    std::size_t drain() const {
        char buf[65536];
        std::size_t total = 0;
        ssize_t n;
        while ((n = ::recv(fds[1], buf, sizeof buf, MSG_DONTWAIT)) > 0)
            total += static_cast<std::size_t>(n);
        return total;
    }
};

Task<void> respond(ResponseWriter& w, std::string_view body, bool* done) {
    (void)co_await w.writeBody(body);
    co_await w.finishResponse();
    *done = true;
}

HttpRequest getRequest() {
    HttpRequest r;
    r.method = "GET";
    r.target = "/index.html";
    r.protocol = "HTTP/1.1";
    r.major = 1;
    r.minor = 1;
    return r;
}

// A file answer: the handler sets the length and the type, as delivery does.
void declaredFileHead(benchmark::State& state) {
    Wire wire;
    Connection conn(wire.fds[0]);
    HttpRequest req = getRequest();
    constexpr std::string_view body = "<p>hello</p>\n";
    ResponseHeaders headers;
    for (auto _ : state) {
        headers.clear();
        ResponseWriter w(conn, req, headers);
        ResponseHeaders& h = w.headers();
        h.set("Accept-Ranges", "bytes");
        h.set("Content-Length", "13");
        h.set("Content-Type", "text/html; charset=utf-8");
        h.set("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT");
        w.writeStatus(200);
        bool done = false;
        spawn(respond(w, body, &done));
        if (!done) {
            state.SkipWithError("a write suspended");
            break;
        }
        benchmark::DoNotOptimize(wire.drain());
    }
}
BENCHMARK(declaredFileHead);

// A short error reply: computed length and a sniffed type.
void computedErrorHead(benchmark::State& state) {
    Wire wire;
    Connection conn(wire.fds[0]);
    HttpRequest req = getRequest();
    constexpr std::string_view body = "404 page not found\n";
    ResponseHeaders headers;
    for (auto _ : state) {
        headers.clear();
        ResponseWriter w(conn, req, headers);
        w.headers().set("X-Content-Type-Options", "nosniff");
        w.writeStatus(404);
        bool done = false;
        spawn(respond(w, body, &done));
        if (!done) {
            state.SkipWithError("a write suspended");
            break;
        }
        benchmark::DoNotOptimize(wire.drain());
    }
}
BENCHMARK(computedErrorHead);

}  // namespace
}  // namespace staticd

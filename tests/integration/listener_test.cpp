// The listening socket and the accept group: in process for the socket set-up
// and error texts, and through the real binary for privilege, dual stack and
// the accept back-off at the descriptor limit.

#include "server/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process_probe.h"
#include "runtime/worker_pool.h"
#include "server/accept.h"
#include "server/http_request.h"
#include "server/request_handler.h"
#include "server/response_writer.h"
#include "support.h"

namespace staticd::test {
namespace {

int portOf(const Listener& l) {
    const std::string& a = l.localAddress();
    return std::stoi(a.substr(a.rfind(':') + 1));
}

std::string wildcard() {
    return probeNetwork().ipv4Mapped ? "[::]" : "0.0.0.0";
}

int intOption(int fd, int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    ::getsockopt(fd, level, name, &v, &len);
    return v;
}

TEST(OpenListener, RefusesPortsOutsideTheRange) {
    struct Case {
        std::string address;
        std::string error;
    };
    const Case cases[] = {
        {":70000", "listen tcp: address 70000: invalid port"},
        {":65536", "listen tcp: address 65536: invalid port"},
        {":-1", "listen tcp: address -1: invalid port"},
        {":99999999999999999999", "listen tcp: address 99999999999999999999: invalid port"},
        {":http", "listen tcp: address http: invalid port"},
        {":0x50", "listen tcp: address 0x50: invalid port"},
        {":", "listen tcp: address : invalid port"},
        {"8043", "listen tcp: address 8043: missing port in address"},
    };
    for (const Case& c : cases) {
        auto l = openListener(c.address);
        ASSERT_FALSE(l.has_value()) << c.address;
        EXPECT_EQ(l.error().message, c.error);
    }
}

TEST(OpenListener, PortZeroShowsTheChosenPortOnTheWildcard) {
    auto l = openListener(":0");
    ASSERT_TRUE(l.has_value()) << l.error().message;
    EXPECT_EQ(l->localAddress().substr(0, l->localAddress().rfind(':')), wildcard());
    EXPECT_GT(portOf(*l), 0);
    EXPECT_TRUE(::fcntl(l->fd(), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(l->fd(), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(intOption(l->fd(), SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(intOption(l->fd(), SOL_SOCKET, SO_BROADCAST), 1);

    auto signedPort = openListener(":+0");
    ASSERT_TRUE(signedPort.has_value()) << signedPort.error().message;
}

TEST(OpenListener, BusyPortFailsAtBindAndLeaksNoDescriptor) {
    auto first = openListener(":0");
    ASSERT_TRUE(first.has_value());
    std::string address = ":" + std::to_string(portOf(*first));
    int before = openDescriptors(::getpid());
    auto second = openListener(address);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message, "listen tcp " + address + ": bind: address already in use");
    EXPECT_EQ(second.error().code, EADDRINUSE);
    EXPECT_EQ(openDescriptors(::getpid()), before);
}

TEST(OpenListener, RebindsWhileAConnectionOfTheOldSocketIsInTimeWait) {
    auto first = openListener(":0");
    ASSERT_TRUE(first.has_value());
    int port = portOf(*first);
    int client = connectTo(port);
    pollfd p{first->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    int accepted = ::accept(first->fd(), nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    ::close(accepted);  // the server side closes first and keeps the TIME_WAIT
    readUntilClose(client);
    ::close(client);
    first->close();

    auto again = openListener(":" + std::to_string(port));
    EXPECT_TRUE(again.has_value()) << again.error().message;
}

int localPortOf(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(ss).sin6_port
                                          : reinterpret_cast<sockaddr_in&>(ss).sin_port);
}

TEST(SocketAddressText, FormsOfEachFamily) {
    struct Case {
        const char* host;
        const char* port;
        std::string text;
    };
    const Case cases[] = {
        {"0.0.0.0", "0", "0.0.0.0:0"},
        {"255.255.255.255", "65535", "255.255.255.255:65535"},
        {"10.0.100.9", "8043", "10.0.100.9:8043"},
        {"::ffff:192.168.1.20", "40000", "192.168.1.20:40000"},
        {"::1", "5678", "[::1]:5678"},
        {"2001:db8::7", "1", "[2001:db8::7]:1"},
    };
    for (const Case& c : cases) {
        addrinfo hints{};
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        addrinfo* found = nullptr;
        ASSERT_EQ(::getaddrinfo(c.host, c.port, &hints, &found), 0) << c.host;
        SocketAddress address{};
        ASSERT_LE(found->ai_addrlen, sizeof address);
        std::memcpy(&address, found->ai_addr, found->ai_addrlen);
        ::freeaddrinfo(found);
        EXPECT_EQ(socketAddressText(address), c.text);
    }
    SocketAddress unix{};
    unix.any.sa_family = AF_UNIX;
    EXPECT_EQ(socketAddressText(unix), "");
}

// The connection options are set once on the listener; every accepted socket
// must carry them, and the peer's address comes with the accept.
TEST(AcceptOne, GivesASetUpSocketAndThePeersAddress) {
    auto l = openListener(":0");
    ASSERT_TRUE(l.has_value());
    for (bool ipv6 : {false, true}) {
        if (ipv6 && !probeNetwork().ipv4Mapped) continue;
        int client = connectTo(portOf(*l), ipv6);
        pollfd p{l->fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        AcceptOutcome a = acceptOne(*l);
        ASSERT_GE(a.fd, 0) << a.text;
        std::string expected =
            (ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(localPortOf(client));
        EXPECT_EQ(socketAddressText(a.peer), expected);
        EXPECT_TRUE(::fcntl(a.fd, F_GETFL) & O_NONBLOCK);
        EXPECT_TRUE(::fcntl(a.fd, F_GETFD) & FD_CLOEXEC);
        EXPECT_EQ(intOption(a.fd, IPPROTO_TCP, TCP_NODELAY), 1);
        EXPECT_EQ(intOption(a.fd, SOL_SOCKET, SO_KEEPALIVE), 1);
        EXPECT_EQ(intOption(a.fd, IPPROTO_TCP, TCP_KEEPIDLE), 180);
        EXPECT_EQ(intOption(a.fd, IPPROTO_TCP, TCP_KEEPINTVL), 180);
        ::close(a.fd);
        ::close(client);
    }
    AcceptOutcome none = acceptOne(*l);
    EXPECT_EQ(none.fd, -1);
    EXPECT_EQ(none.err, EAGAIN);
    EXPECT_EQ(none.text, "");
}

Task<void> answerPeerAddress(ResponseWriter& w, HttpRequest& r) {
    (void)co_await w.writeBody(socketAddressText(r.remoteAddress));
}

// Answers each request with the peer's address as the connection has it.
struct PeerEcho : RequestHandler {
    Task<void> serveRequest(ResponseWriter& w, HttpRequest& r) override {
        return answerPeerAddress(w, r);
    }
};

TEST(AcceptGroup, EveryWorkerServesWhatItAcceptsUntilAnErrorItDoesNotRetry) {
    auto l = openListener(":0");
    ASSERT_TRUE(l.has_value());
    const int port = portOf(*l);
    PeerEcho handler;
    WorkerPool pool(2);
    std::optional<AcceptGroup> group;
    group.emplace(*l, handler, pool);

    for (int i = 0; i < 8; ++i) {
        bool ipv6 = i % 2 == 1 && probeNetwork().ipv4Mapped;
        int client = connectTo(port, ipv6);
        sendAll(client, get("/", "Connection: close\r\n"));
        auto r = readResponse(client);
        ASSERT_TRUE(r.has_value()) << "ipv6=" << ipv6;
        EXPECT_EQ(r->body, (ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(localPortOf(client)));
        ::close(client);
    }

    // A listening socket that is shut down refuses accept4 with EINVAL, and
    // the plain accept that this falls back to fails the same way. Every
    // member is woken by it and ends, which the group's end waits for.
    ::shutdown(l->fd(), SHUT_RDWR);
    Error result = group->wait();
    EXPECT_EQ(result.message, "accept tcp " + wildcard() + ":" + std::to_string(port) +
                                  ": accept: invalid argument");
    EXPECT_EQ(result.code, EINVAL);
    group.reset();
    EXPECT_TRUE(eventually([&] { return pool.connections() == 0; }));
}

std::string listening(int port) {
    return "Listening at 0.0.0.0:" + std::to_string(port) + "...";
}

TEST(Listen, SecondInstanceOnTheSamePortFails) {
    TempDir root;
    RunningServer first(root.path());
    ServerProcess second({"-p", std::to_string(first.port), "-static", root.path()});
    EXPECT_EQ(second.waitExit(), 1);
    std::string port = std::to_string(first.port);
    EXPECT_EQ(logMessages(second.stderrText()),
              (std::vector<std::string>{listening(first.port),
                                        "listen tcp :" + port + ": bind: address already in use"}));
}

TEST(Listen, LowPortWithoutPrivilegeIsRefused) {
    int unprivilegedStart = 1024;
    std::ifstream("/proc/sys/net/ipv4/ip_unprivileged_port_start") >> unprivilegedStart;
    if (unprivilegedStart <= 1) GTEST_SKIP() << "every port is unprivileged here";
    int port = std::min(80, unprivilegedStart - 1);
    ServerOptions options;
    options.unprivileged = ::geteuid() == 0;
    ServerProcess proc({"-p", std::to_string(port)}, options);
    EXPECT_EQ(proc.waitExit(), 1);
    EXPECT_EQ(logMessages(proc.stderrText()),
              (std::vector<std::string>{listening(port), "listen tcp :" + std::to_string(port) +
                                                             ": bind: permission denied"}));
}

// LISTEN entries for port in a /proc/net/tcp-style table.
int listenEntries(const char* table, int port) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    int n = 0;
    while (std::getline(in, line)) {
        char local[64], remote[64], state[8];
        if (std::sscanf(line.c_str(), "%*s %63s %63s %7s", local, remote, state) != 3) continue;
        std::string l(local);
        if (l.size() >= 5 && l.substr(l.size() - 5) == wanted && std::string(state) == "0A") ++n;
    }
    return n;
}

TEST(Listen, OneSocketServesIpv4AndIpv6) {
    if (!probeNetwork().ipv4Mapped) GTEST_SKIP() << "no IPv4-mapped addresses here";
    TempDir root;
    root.write("a.txt", "hello\n");
    RunningServer server(root.path());
    EXPECT_EQ(listenEntries("/proc/net/tcp", server.port), 0);
    EXPECT_EQ(listenEntries("/proc/net/tcp6", server.port), 1);
    for (bool ipv6 : {false, true}) {
        int fd = connectTo(server.port, ipv6);
        sendAll(fd, get("/a.txt", "Connection: close\r\n"));
        auto r = readResponse(fd);
        ::close(fd);
        ASSERT_TRUE(r.has_value()) << "ipv6=" << ipv6;
        EXPECT_EQ(r->status(), 200);
        EXPECT_EQ(r->body, "hello\n");
    }
}

// The connected TCP sockets a server process holds: every socket but its
// listener.
int heldConnections(pid_t pid) {
    return openSockets(pid) - 1;
}

int countOf(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// Opens connections one at a time until the server reports a failing accept
// for the count-th time; returns the clients.
std::vector<int> fillUntilAcceptFails(ServerProcess& server, int port, int count) {
    const std::string failure = "too many open files; retrying in 5ms";
    std::vector<int> clients;
    for (int i = 0; i < 64; ++i) {
        int held = heldConnections(server.pid());
        clients.push_back(connectTo(port));
        bool settled = eventually([&] {
            return countOf(server.stderrText(), failure) >= count ||
                   heldConnections(server.pid()) > held;
        });
        if (!settled || countOf(server.stderrText(), failure) >= count) break;
    }
    return clients;
}

TEST(AcceptLoop, BacksOffAtTheDescriptorLimitAndRecovers) {
    if (!probeNetwork().ipv4Mapped) GTEST_SKIP() << "the expected texts name [::]";
    TempDir root;
    root.write("a.txt", "hello\n");

    // The limit is set on the running server from what it holds at rest; its
    // port is read from its socket, so no probe connection is ever made: one
    // still queued would be accepted and dropped in the middle of the
    // back-off, freeing a descriptor at a moment the test does not control.
    ServerProcess server({"-p", "0", "-static", root.path()});
    const int port = listeningPort(server.pid(), 30000);
    ASSERT_NE(port, 0) << server.stderrText();
    // Two free slots below the limit; descriptors above it take none.
    std::vector<int> held = descriptorNumbers(server.pid());
    long limit = 0;
    std::size_t below = 0;
    while (limit - static_cast<long>(below) < 2) {
        ++limit;
        while (below < held.size() && held[below] < limit)
            ++below;
    }
    setDescriptorLimit(server.pid(), limit);
    int first = -1;
    ASSERT_TRUE(eventually([&] {
        try {
            first = connectTo(port);
        } catch (const std::exception&) {
        }
        return first >= 0;
    })) << server.stderrText();

    std::vector<int> clients = fillUntilAcceptFails(server, port, 1);
    clients.push_back(first);
    const std::string retry = "http: Accept error: accept tcp [::]:" + std::to_string(port) +
                              ": accept4: too many open files; retrying in ";
    ASSERT_TRUE(server.waitForStderr(retry + "1s", 10000)) << server.stderrText();
    // One connection more waits in the queue while the limit holds.
    int queued = connectTo(port);

    auto lines = logMessages(server.stderrText());
    ASSERT_GE(lines.size(), 10u);
    EXPECT_EQ(lines[0], listening(0));
    const char* delays[] = {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s"};
    for (std::size_t i = 0; i < std::size(delays); ++i)
        EXPECT_EQ(lines[1 + i], retry + delays[i]);
    for (std::size_t i = 10; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], retry + "1s");

    // Freed descriptors let the queued connection in, and it is served.
    for (int fd : clients)
        ::close(fd);
    ASSERT_TRUE(eventually([&] { return heldConnections(server.pid()) == 1; }));
    sendAll(queued, get("/a.txt"));
    auto r = readResponse(queued);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "hello\n");

    // The served file's descriptor closes just after its last byte left;
    // until it has, a slot is missing that the next step counts on.
    ASSERT_TRUE(
        eventually([&] { return descriptorNumbers(server.pid()).size() == held.size() + 1; }));

    // A success resets the delay: the next failure waits 5ms again.
    std::vector<int> more = fillUntilAcceptFails(server, port, 2);
    // (A descriptor the server frees late, such as a closing connection's, can
    // let one more accept succeed and restart the sequence once more.)
    EXPECT_GE(countOf(server.stderrText(), retry + "5ms"), 2) << server.stderrText();
    for (int fd : more)
        ::close(fd);
    ::close(queued);
}

}  // namespace
}  // namespace staticd::test

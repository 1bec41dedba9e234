/*
 * Binds a loopback socket to a port the kernel picks, runs an accept group over it on worker
 * threads in the test process, and gives tests a blocking client to talk to it. A request goes
 * from the client's socket through a worker to the handler passed in by the test, which can hand
 * values back to the test thread through a mutex-guarded list. Log output goes to an in-memory
 * file that tests read back as text. Construction goes from log to socket to pool to accept group,
 * and destruction takes the last ones down in reverse. The client's reads run against one deadline
 * per call, so a silent server ends a read early instead of hanging the test.
 */
#include "in_process_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "base/logger.h"

namespace staticd::test {

namespace {

using Clock = std::chrono::steady_clock;

// Reads errno, so the tested call has to be the last thing that could have set it.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Clamped at 0 because a negative timeout makes poll wait forever. The cast truncates: 1.9 ms left
// gives 1, and 0.4 ms gives 0, which makes poll look once without waiting.
int msLeft(Clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for readability until the deadline; false when it passed.
bool waitReadable(int fd, Clock::time_point deadline) {
    // The time left is worked out again on each pass, so a signal cannot stretch the wait. A
    // hang-up or socket error also counts as readable; the recv that follows then reports it.
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, msLeft(deadline));
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

}  // namespace

InProcessServer::InProcessServer(HandlerFn fn, bool ipv6, unsigned workers) : ipv6_(ipv6) {
    handler_.fn = std::move(fn);
    logFd_ = ::memfd_create("staticd-test-log", MFD_CLOEXEC);
    check(logFd_ >= 0, "memfd_create");
    // Redirected before the pool starts, so that lines logged by the workers are captured from the
    // first.
    setLogFd(logFd_);

    int listenFd =
        ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    check(listenFd >= 0, "socket");
    // The address text stays empty until the kernel has chosen a port.
    listener_ = Listener(listenFd, {});
    // Zeroed, so the port stays 0 and bind picks a free one; getsockname below overwrites it with
    // the real port.
    sockaddr_storage ss{};
    socklen_t len;
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    }
    check(::bind(listenFd, reinterpret_cast<sockaddr*>(&ss), len) == 0, "bind");
    check(::listen(listenFd, 128) == 0, "listen");
    check(::getsockname(listenFd, reinterpret_cast<sockaddr*>(&ss), &len) == 0, "getsockname");
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    listener_ =
        Listener(listener_.release(), (ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port_));

    pool_ = std::make_unique<WorkerPool>(workers);
    // Comes last: connections can arrive from here on, and they need the handler, listener and
    // pool set up above.
    accept_ = std::make_unique<AcceptGroup>(listener_, handler_, *pool_);
}

InProcessServer::~InProcessServer() {
    // A shut-down listening socket wakes every worker and fails accept with
    // EINVAL, which is not retried: each member of the group ends.
    ::shutdown(listener_.fd(), SHUT_RDWR);
    Error ended = accept_->wait();
    EXPECT_EQ(ended.code, EINVAL) << ended.message;
    accept_.reset();
    if (!waitAllClosed(10000)) ADD_FAILURE() << pool_->connections() << " connections still open";
    pool_.reset();
    // Logging goes back to stderr before the descriptor closes; otherwise later lines would go to
    // a closed or reused number.
    setLogFd(2);
    ::close(logFd_);
}

bool InProcessServer::waitAllClosed(int timeoutMs) const {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Two readings in a row: a connection that moves between workers may
    // count on neither for a moment.
    for (int zeros = 0; zeros < 2;) {
        // Readings of 0, 1, 0, 0 take zeros through 1, 0, 1, 2. The timeout must leave room for
        // two readings 2 ms apart.
        zeros = pool_->connections() == 0 ? zeros + 1 : 0;
        if (zeros < 2) {
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    return true;
}

std::string InProcessServer::logText() const {
    std::string out;
    char buf[65536];
    off_t at = 0;
    for (;;) {
        // pread keeps its own position; a plain read would move the file offset shared with
        // whoever writes the log through this descriptor.
        ssize_t n = ::pread(logFd_, buf, sizeof buf, at);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    return out;
}

std::vector<std::string> InProcessServer::logMessages() const {
    // The qualifier is needed because the member function hides the free function of the same
    // name.
    return test::logMessages(logText());
}

void Recorder::put(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
}

std::vector<std::string> Recorder::entries() const {
    std::lock_guard lock(mutex_);
    // The copy is made while the lock is still held, so a handler on a worker thread can go on
    // adding entries.
    return entries_;
}

Client::Client(const InProcessServer& server) {
    fd_ = ::socket(server.ipv6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(fd_ >= 0, "socket");
    // Sends never wait forever on a server that stopped reading.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int rc;
    if (server.ipv6()) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(server.port()));
        a.sin6_addr = in6addr_loopback;
        rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(server.port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // A constructor that throws never gets its destructor run, so the descriptor is closed by
    // hand.
    if (rc != 0) {
        ::close(fd_);
        check(false, "connect");
    }
}

Client::~Client() {
    ::close(fd_);
}

int Client::localPort() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

void Client::send(std::string_view bytes) const {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would kill the test process.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the server may have closed; reading shows it
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void Client::shutdownWrite() const {
    ::shutdown(fd_, SHUT_WR);
}

std::string Client::read(std::size_t n, int timeoutMs) const {
    std::string out;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[65536];
    while (out.size() < n && waitReadable(fd_, deadline)) {
        // Asks for no more than is missing, so later bytes stay queued for the next call: with n =
        // 100000, at most 65536 first, and 34464 after a full buffer.
        ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
}

std::string Client::readHead(int timeoutMs) const {
    std::string out;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[65536];
    while (waitReadable(fd_, deadline)) {
        // Peek, then take no byte past the empty line: the rest belongs to
        // whatever the test reads next.
        ssize_t got = ::recv(fd_, buf, sizeof buf, MSG_PEEK);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        // The empty line may be split between two receives, so the search backs up three bytes.
        // With 20 bytes held that end in \r\n\r and \n arriving, from is 17, end is 17 and take is
        // 17 + 4 - 20 = 1.
        std::size_t from = out.size() >= 3 ? out.size() - 3 : 0;
        std::string seen = out + std::string(buf, static_cast<std::size_t>(got));
        std::size_t end = seen.find("\r\n\r\n", from);
        std::size_t take =
            end == std::string::npos ? static_cast<std::size_t>(got) : end + 4 - out.size();
        // Takes the peeked bytes off the queue; left there, they would be seen again on the next
        // pass.
        got = ::recv(fd_, buf, take, 0);
        if (got <= 0) break;
        out.append(buf, static_cast<std::size_t>(got));
        if (end != std::string::npos) break;
    }
    return out;
}

// An orderly close, a reset and a timeout all return what had arrived, with nothing to tell them
// apart.
std::string Client::readToEnd(int timeoutMs) const {
    std::string out;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[65536];
    while (waitReadable(fd_, deadline)) {
        ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
}

bool Client::atEnd(int timeoutMs) const {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (!waitReadable(fd_, deadline)) return false;
    char c;
    ssize_t got = ::recv(fd_, &c, 1, MSG_PEEK);
    // A reset counts as an end too. A waiting byte gives false and, being peeked, stays for the
    // next read; a timeout also gives false.
    return got == 0 || (got < 0 && errno == ECONNRESET);
}

}  // namespace staticd::test

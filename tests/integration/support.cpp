/*
 * Runs a server binary as a child process and talks to it over loopback TCP, giving tests the raw
 * bytes or a parsed response. RunningServer forks the child through ServerProcess, finds its port
 * in /proc and returns once a connection succeeds. Client calls then go from connectTo through
 * sendAll to either readUntilClose or readResponse, which fetch and exchange bundle for a single
 * request. Polling loops with a steady-clock deadline bound the waits on the child. Bytes read
 * beyond one response are kept per thread and descriptor for the next readResponse call.
 */
#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef STATICD_BINARY
#define STATICD_BINARY "staticd"
#endif

namespace staticd::test {

namespace {

// Reads errno for its message, so it must directly follow the failing call; anything in between
// could overwrite the cause.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

using Clock = std::chrono::steady_clock;

}  // namespace

// A copy of the binary in a directory anyone may enter: the build tree may
// sit below a directory that an unprivileged server cannot search.
const std::string& reachableBinary() {
    // A function-local static runs the copy once, even with concurrent callers; if it throws, the
    // next call tries again.
    static const std::string path = [] {
        char tmpl[] = "/tmp/staticd-bin-XXXXXX";
        // mkdtemp creates the directory with mode 0700, so without the chmod that follows another
        // user could not enter it.
        check(::mkdtemp(tmpl) != nullptr, "mkdtemp");
        ::chmod(tmpl, 0755);
        std::string copy = std::string(tmpl) + "/staticd";
        std::filesystem::copy_file(STATICD_BINARY, copy,
                                   std::filesystem::copy_options::overwrite_existing);
        ::chmod(copy.c_str(), 0755);
        return copy;
    }();
    return path;
}

ServerProcess::ServerProcess(std::vector<std::string> args, ServerOptions options) {
    char tmpl[] = "/tmp/staticd-stderr-XXXXXX";
    int errFd = ::mkstemp(tmpl);
    check(errFd >= 0, "mkstemp");
    stderrPath_ = tmpl;

    std::vector<std::string> argv{options.unprivileged ? reachableBinary() : STATICD_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // Takes pointers into the strings of argv, so argv must be complete by now: a later insertion
    // could move the strings and leave the pointers dangling. execv also needs the closing null
    // pointer.
    for (auto& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);

    pid_ = ::fork();
    check(pid_ >= 0, "fork");
    // Only the child runs this block. It leaves through _exit, not exit, so that it neither runs
    // the parent's exit handlers nor flushes copies of its stdio buffers. Status 127 means that
    // chdir or execv failed, 126 that the switch of user failed.
    if (pid_ == 0) {
        ::dup2(errFd, 2);
        int nullFd = ::open("/dev/null", O_RDWR);
        ::dup2(nullFd, 0);
        ::dup2(nullFd, 1);
        if (!options.workDir.empty() && ::chdir(options.workDir.c_str()) != 0) ::_exit(127);
        // Comes before the change of user because raising a hard limit needs privilege.
        if (options.maxOpenFiles) {
            struct rlimit rl {
                static_cast<rlim_t>(*options.maxOpenFiles),
                    static_cast<rlim_t>(*options.maxOpenFiles)
            };
            ::setrlimit(RLIMIT_NOFILE, &rl);
        }
        if (options.unprivileged) {
            struct passwd* pw = ::getpwnam("nobody");
            gid_t gid = pw ? pw->pw_gid : 65534;
            uid_t uid = pw ? pw->pw_uid : 65534;
            // The order matters: setgroups and setgid need privileges that setuid gives up, so the
            // user id goes last.
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
                ::_exit(126);
        }
        ::execv(cargv[0], cargv.data());
        ::_exit(127);
    }
    ::close(errFd);
}

ServerProcess::~ServerProcess() {
    kill();
    ::unlink(stderrPath_.c_str());
}

void ServerProcess::kill() {
    // Once a status is recorded the child has been reaped and its pid may belong to another
    // process, so no signal is sent then. The blocking waitpid leaves no zombie behind.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
        status_ = st;
    }
}

// Each probe is a real connection over IPv4 loopback, closed at once without sending anything, so
// the server under test sees these extra connections too.
bool ServerProcess::waitListening(int port, int timeoutMs) const {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (ok) return true;
        if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Yields the exit code, or -1 if a signal ended the child. The raw status is stored because a
// child can be reaped only once; later calls answer from it without waiting.
std::optional<int> ServerProcess::waitExit(int timeoutMs) {
    if (status_) return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = st;
            return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

std::string ServerProcess::stderrText() const {
    std::ifstream in(stderrPath_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Rereads the whole file on each round, so text written before the call counts as well.
bool ServerProcess::waitForStderr(std::string_view needle, int timeoutMs) const {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        if (stderrText().find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Binds with port 0 so that the kernel picks one, then asks getsockname which it was. With
// IPV6_V6ONLY off, the wildcard socket covers IPv4 too. The port is released before returning, so
// another process may take it before the caller does.
int freePort() {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    check(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "bind");
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin6_port);
}

// Lowers or raises the soft and hard limits together. Descriptors already open above the new limit
// stay open; only new ones are refused.
void setDescriptorLimit(pid_t pid, long limit) {
    struct rlimit rl {
        static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)
    };
    check(::prlimit(pid, RLIMIT_NOFILE, &rl, nullptr) == 0, "prlimit");
}

// Matches two views of /proc: the socket inodes among the process's descriptors and the inode
// column of the kernel's TCP tables. Both are read afresh each round, since the process may not
// have opened its socket yet.
int listeningPort(pid_t pid, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        std::set<std::string> inodes;
        std::error_code ec;
        std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
        // With the error code overload, a directory that cannot be opened gives an empty loop
        // instead of an exception.
        for (const auto& e : std::filesystem::directory_iterator(fdDir, ec)) {
            std::string target = std::filesystem::read_symlink(e.path(), ec).string();
            // A link target such as "socket:[12345]" has 14 characters; skipping 8 and taking 14 -
            // 9 = 5 leaves "12345".
            if (target.rfind("socket:[", 0) == 0)
                inodes.insert(target.substr(8, target.size() - 9));
        }
        for (const char* table : {"/proc/net/tcp6", "/proc/net/tcp"}) {
            std::ifstream in(table);
            std::string line;
            std::getline(in, line);  // the column names
            while (std::getline(in, line)) {
                std::istringstream fields(line);
                std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout,
                    inode;
                // The columns are separated by blanks and the inode is the tenth, so the ones
                // before it are read only to get past them.
                fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >>
                    uid >> timeout >> inode;
                // State 0A is a listening socket; this passes over accepted connections, which
                // share the same local port.
                if (state != "0A" || !inodes.count(inode)) continue;
                // The local column is a hex address, a colon and a hex port: "0100007F:1F90" gives
                // 0x1F90, which is 8080.
                return static_cast<int>(
                    std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16));
            }
        }
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}

// The server picks its own port (-p 0) and the test reads it from the
// process's listening socket: a port chosen by the test could be taken by
// another test's server in the meantime, and a test would then talk to it.
RunningServer::RunningServer(const std::string& root, std::vector<std::string> extraArgs,
                             ServerOptions options)
    : port(0),
      process(
          [&] {
              std::vector<std::string> args{"-p", "0", "-static", root};
              args.insert(args.end(), extraArgs.begin(), extraArgs.end());
              return args;
          }(),
          options) {
    // Generous: a sanitizer build starting beside many other tests is slow.
    port = listeningPort(process.pid(), 30000);
    // If this throws, the already built process member is destroyed, which kills the child and
    // deletes its error file; the text is therefore copied into the message first.
    if (port == 0 || !process.waitListening(port, 30000))
        throw std::runtime_error("server did not start: " + process.stderrText());
}

// The caller owns the returned descriptor and must close it. On failure the function closes it
// itself and throws.
int connectTo(int port, bool ipv6, int timeoutMs) {
    int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(fd >= 0, "socket");
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. A value
    // of 0 would mean no time-out at all. Set before connect, the send time-out limits connecting
    // as well on Linux.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int rc;
    if (ipv6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        a.sin6_addr = in6addr_loopback;
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
        // close may change errno, so the value from connect is saved and put back for check to
        // report.
        int e = errno;
        ::close(fd);
        errno = e;
        check(false, "connect");
    }
    return fd;
}

void sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // by default end the test process. A send may be partial, so the loop drops only the bytes
        // accepted.
        ssize_t w = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;  // the server may close first; the test sees it on reading
        bytes.remove_prefix(static_cast<std::size_t>(w));
    }
}

// The deadline covers the whole read, not each receive. A time-out, an error and a close all
// return what has arrived so far, so the result alone does not tell them apart.
std::string readUntilClose(int fd, int timeoutMs) {
    std::string out;
    char buf[65536];
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        // A negative time-out would make poll wait forever, hence the clamp to 0 when the deadline
        // passes between the loop test and here.
        if (::poll(&p, 1, left > 0 ? left : 0) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Here timeoutMs limits only the reading; connecting uses connectTo's default. If the server keeps
// the connection open, the call lasts until that time-out.
std::string exchange(int port, std::string_view request, int timeoutMs) {
    int fd = connectTo(port);
    sendAll(fd, request);
    std::string out = readUntilClose(fd, timeoutMs);
    ::close(fd);
    return out;
}

// Compares names exactly, including case, and returns the first match when a header is repeated.
std::optional<std::string> Response::header(std::string_view name) const {
    for (auto& [k, v] : headers)
        if (k == name) return v;
    return std::nullopt;
}

// Parses the number after the first space: "HTTP/1.1 404 Not Found" gives 404. Without a space the
// result is 0.
int Response::status() const {
    auto sp = statusLine.find(' ');
    if (sp == std::string::npos) return 0;
    return std::atoi(statusLine.c_str() + sp + 1);
}

namespace {

// A small buffered reader over a blocking socket with a receive time-out.
struct Reader {
    int fd;
    std::string buf;
    bool eof = false;

    // End of stream, an error and a receive time-out all set eof, after which no further receive
    // is attempted.
    bool fill() {
        if (eof) return false;
        char tmp[65536];
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) {
            eof = true;
            return false;
        }
        buf.append(tmp, static_cast<std::size_t>(n));
        return true;
    }
    // Searches the whole buffer after each fill, so a CRLF split across two receives is still
    // found. An empty line comes back as an empty string, while nullopt means the input ended
    // first.
    std::optional<std::string> line() {
        for (;;) {
            auto nl = buf.find("\r\n");
            if (nl != std::string::npos) {
                std::string l = buf.substr(0, nl);
                buf.erase(0, nl + 2);
                return l;
            }
            if (!fill()) return std::nullopt;
        }
    }
    // Returns exactly n bytes or nullopt; on nullopt the bytes gathered so far stay in buf.
    std::optional<std::string> take(std::size_t n) {
        while (buf.size() < n)
            if (!fill()) return std::nullopt;
        std::string s = buf.substr(0, n);
        buf.erase(0, n);
        return s;
    }
};

// Per fd, bytes read past the end of a response belong to the next one.
thread_local std::vector<std::pair<int, std::string>> leftovers;

}  // namespace

std::optional<Response> readResponse(int fd, bool bodyless, int) {
    Reader r{fd, {}};
    // Resumes with what an earlier call on this descriptor read too far. The store is
    // thread-local, so successive responses of one connection must be read on the same thread.
    for (auto it = leftovers.begin(); it != leftovers.end(); ++it) {
        if (it->first == fd) {
            r.buf = std::move(it->second);
            leftovers.erase(it);
            break;
        }
    }
    Response resp;
    auto status = r.line();
    if (!status) return std::nullopt;
    resp.statusLine = *status;
    resp.head = *status + "\r\n";
    for (;;) {
        auto l = r.line();
        if (!l) return std::nullopt;
        resp.head += *l + "\r\n";
        if (l->empty()) break;
        auto colon = l->find(": ");
        if (colon == std::string::npos) colon = l->find(':');
        std::string value = colon + 1 < l->size() && (*l)[colon + 1] == ' ' ? l->substr(colon + 2)
                                                                            : l->substr(colon + 1);
        resp.headers.emplace_back(l->substr(0, colon), value);
    }
    int st = resp.status();
    // These statuses carry no body whatever the headers say. An interim 1xx is returned as a
    // response of its own, and the final one is left for the next call.
    bool noBody = bodyless || (st >= 100 && st < 200) || st == 204 || st == 304;
    if (!noBody) {
        auto te = resp.header("Transfer-Encoding");
        auto cl = resp.header("Content-Length");
        // Chunked coding is tested first and so wins over a Content-Length that is also present.
        if (te && *te == "chunked") {
            for (;;) {
                auto sizeLine = r.line();
                if (!sizeLine) return std::nullopt;
                // stoul stops at the first non-hex character, so a chunk extension is ignored:
                // "1a;x" gives 26.
                std::size_t size = std::stoul(*sizeLine, nullptr, 16);
                if (size == 0) {
                    // Trailer lines after the last chunk are consumed and dropped up to the empty
                    // line, so they do not end up at the start of the next response.
                    while (auto t = r.line())
                        if (t->empty()) break;
                    break;
                }
                // Two more bytes cover the CRLF after the data: for "5\r\nhello\r\n" it takes 7
                // and keeps 5.
                auto data = r.take(size + 2);
                if (!data) return std::nullopt;
                resp.body += data->substr(0, size);
            }
        } else if (cl) {
            auto data = r.take(std::stoul(*cl));
            if (!data) return std::nullopt;
            resp.body = *data;
        } else {
            // With neither framing header the body runs until fill fails, so a receive time-out
            // ends it just as a close does.
            while (r.fill()) {
            }
            resp.body = std::move(r.buf);
            // A moved-from string has an unspecified value; clearing it ensures that nothing is
            // stored as leftover below.
            r.buf.clear();
        }
    }
    if (!r.buf.empty()) leftovers.emplace_back(fd, std::move(r.buf));
    return resp;
}

// Drops the leftovers of this descriptor before closing it, because the system reuses descriptor
// numbers and a later connection would otherwise start with stale bytes. A missing or truncated
// response is thrown only after this cleanup.
Response fetch(int port, std::string_view request, bool bodyless) {
    int fd = connectTo(port);
    sendAll(fd, request);
    auto r = readResponse(fd, bodyless);
    std::erase_if(leftovers, [fd](auto& l) { return l.first == fd; });
    ::close(fd);
    if (!r) throw std::runtime_error("no response");
    return *r;
}

}  // namespace staticd::test

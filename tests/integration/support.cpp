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

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

using Clock = std::chrono::steady_clock;

}  // namespace

TempDir::TempDir() {
    char tmpl[] = "/tmp/staticd-test-XXXXXX";
    check(::mkdtemp(tmpl) != nullptr, "mkdtemp");
    path_ = tmpl;
    ::chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
    std::error_code ec;
    // Restore search and read bits that a test took away, so removal works.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
        if (ec) break;
    }
    std::filesystem::remove_all(path_, ec);
}

void TempDir::write(std::string_view rel, std::string_view content, int mode) const {
    std::string p = join(rel);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    check(fd >= 0, "open for writing");
    std::size_t off = 0;
    while (off < content.size()) {
        ssize_t w = ::write(fd, content.data() + off, content.size() - off);
        check(w > 0, "write");
        off += static_cast<std::size_t>(w);
    }
    ::close(fd);
    ::chmod(p.c_str(), static_cast<mode_t>(mode));
}

void TempDir::mkdir(std::string_view rel, int mode) const {
    std::string p = join(rel);
    check(::mkdir(p.c_str(), 0755) == 0, "mkdir");
    ::chmod(p.c_str(), static_cast<mode_t>(mode));
}

void TempDir::symlink(std::string_view target, std::string_view rel) const {
    check(::symlink(std::string(target).c_str(), join(rel).c_str()) == 0, "symlink");
}

void TempDir::setMtime(std::string_view rel, long seconds) const {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    check(::utimensat(AT_FDCWD, join(rel).c_str(), times, AT_SYMLINK_NOFOLLOW) == 0, "utimensat");
}

// A copy of the binary in a directory anyone may enter: the build tree may
// sit below a directory that an unprivileged server cannot search.
const std::string& reachableBinary() {
    static const std::string path = [] {
        char tmpl[] = "/tmp/staticd-bin-XXXXXX";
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
    for (auto& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);

    pid_ = ::fork();
    check(pid_ >= 0, "fork");
    if (pid_ == 0) {
        ::dup2(errFd, 2);
        int nullFd = ::open("/dev/null", O_RDWR);
        ::dup2(nullFd, 0);
        ::dup2(nullFd, 1);
        if (!options.workDir.empty() && ::chdir(options.workDir.c_str()) != 0) ::_exit(127);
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
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
        status_ = st;
    }
}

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

bool ServerProcess::waitForStderr(std::string_view needle, int timeoutMs) const {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        if (stderrText().find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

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

void setDescriptorLimit(pid_t pid, long limit) {
    struct rlimit rl {
        static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)
    };
    check(::prlimit(pid, RLIMIT_NOFILE, &rl, nullptr) == 0, "prlimit");
}

int listeningPort(pid_t pid, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        std::set<std::string> inodes;
        std::error_code ec;
        std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
        for (const auto& e : std::filesystem::directory_iterator(fdDir, ec)) {
            std::string target = std::filesystem::read_symlink(e.path(), ec).string();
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
                fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >>
                    uid >> timeout >> inode;
                if (state != "0A" || !inodes.count(inode)) continue;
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
    if (port == 0 || !process.waitListening(port, 30000))
        throw std::runtime_error("server did not start: " + process.stderrText());
}

int connectTo(int port, bool ipv6, int timeoutMs) {
    int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(fd >= 0, "socket");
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
        int e = errno;
        ::close(fd);
        errno = e;
        check(false, "connect");
    }
    return fd;
}

void sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t w = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;  // the server may close first; the test sees it on reading
        bytes.remove_prefix(static_cast<std::size_t>(w));
    }
}

std::string readUntilClose(int fd, int timeoutMs) {
    std::string out;
    char buf[65536];
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (::poll(&p, 1, left > 0 ? left : 0) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::string exchange(int port, std::string_view request, int timeoutMs) {
    int fd = connectTo(port);
    sendAll(fd, request);
    std::string out = readUntilClose(fd, timeoutMs);
    ::close(fd);
    return out;
}

std::optional<std::string> Response::header(std::string_view name) const {
    for (auto& [k, v] : headers)
        if (k == name) return v;
    return std::nullopt;
}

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
    bool noBody = bodyless || (st >= 100 && st < 200) || st == 204 || st == 304;
    if (!noBody) {
        auto te = resp.header("Transfer-Encoding");
        auto cl = resp.header("Content-Length");
        if (te && *te == "chunked") {
            for (;;) {
                auto sizeLine = r.line();
                if (!sizeLine) return std::nullopt;
                std::size_t size = std::stoul(*sizeLine, nullptr, 16);
                if (size == 0) {
                    while (auto t = r.line())
                        if (t->empty()) break;
                    break;
                }
                auto data = r.take(size + 2);
                if (!data) return std::nullopt;
                resp.body += data->substr(0, size);
            }
        } else if (cl) {
            auto data = r.take(std::stoul(*cl));
            if (!data) return std::nullopt;
            resp.body = *data;
        } else {
            while (r.fill()) {
            }
            resp.body = std::move(r.buf);
            r.buf.clear();
        }
    }
    if (!r.buf.empty()) leftovers.emplace_back(fd, std::move(r.buf));
    return resp;
}

Response fetch(int port, std::string_view request, bool bodyless) {
    int fd = connectTo(port);
    sendAll(fd, request);
    auto r = readResponse(fd, bodyless);
    std::erase_if(leftovers, [fd](auto& l) { return l.first == fd; });
    ::close(fd);
    if (!r) throw std::runtime_error("no response");
    return *r;
}

std::string get(std::string_view target, std::string_view extraHeaders) {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extraHeaders) +
           "\r\n";
}

namespace {

bool isHttpDate(std::string_view v) {
    static constexpr std::string_view days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (v.size() != 29 || v.substr(3, 2) != ", " || v.substr(25) != " GMT") return false;
    auto digits = [&](std::size_t pos, std::size_t n) {
        for (std::size_t i = pos; i < pos + n; ++i)
            if (v[i] < '0' || v[i] > '9') return false;
        return true;
    };
    bool dayOk = false, monthOk = false;
    for (auto d : days)
        dayOk |= v.substr(0, 3) == d;
    for (auto m : months)
        monthOk |= v.substr(8, 3) == m;
    return dayOk && monthOk && digits(5, 2) && v[7] == ' ' && v[11] == ' ' && digits(12, 4) &&
           v[16] == ' ' && digits(17, 2) && v[19] == ':' && digits(20, 2) && v[22] == ':' &&
           digits(23, 2);
}

}  // namespace

std::string maskDate(std::string_view head) {
    std::string out(head);
    auto at = out.find("\r\nDate: ");
    if (at == std::string::npos) return out;
    std::size_t start = at + 8;
    std::size_t end = out.find("\r\n", start);
    if (end == std::string::npos) return out;
    if (isHttpDate(std::string_view(out).substr(start, end - start)))
        out.replace(start, end - start, "*");
    return out;
}

}  // namespace staticd::test

#include "server/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>

#include "base/system_call.h"
#include "base/system_error.h"
#include "base/text.h"

namespace staticd {

namespace {

constexpr int defaultBacklog = 128;
// The largest backlog the kernel keeps in its 16-bit field.
constexpr int maxBacklog = 65535;
constexpr int backlogTooBig = 0xFFFFFF;

constexpr int keepAliveSeconds = 180;

bool setIntOption(int fd, int level, int name, int value) {
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// The address is ":PORT" as start-up builds it. A port text that is not an
// optional sign and decimal digits is refused like an out-of-range one; no
// service names are looked up.
Result<int> resolvePort(std::string_view address) {
    auto refused = [](std::string_view shown, std::string_view why) {
        return fail("listen tcp: address " + std::string(shown) + ": " + std::string(why));
    };
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return refused(address, "missing port in address");
    if (colon != 0) return refused(address, "host not supported");
    std::string_view portText = address.substr(colon + 1);
    auto port = parseInt64(portText, 10);
    if (!port || *port < 0 || *port > 65535) return refused(portText, "invalid port");
    return static_cast<int>(*port);
}

}  // namespace

bool setFlagsAfterCreation(int fd) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

NetworkFacts probeNetwork() {
    static const NetworkFacts facts = [] {
        NetworkFacts f;
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        // Only a missing family counts; running out of descriptors or memory
        // says nothing about what the stack supports.
        f.ipv4 = fd >= 0 || !(errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT);
        if (fd >= 0) ::close(fd);

        f.ipv4Mapped = false;
        fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        if (fd >= 0) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
            f.ipv4Mapped = setIntOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0) &&
                           ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
        }

        // The file is read whole at offset 0; a failed read leaves nothing
        // to parse.
        fd = ::open("/proc/sys/net/core/somaxconn", O_RDONLY | O_CLOEXEC);
        char buf[256];
        const std::size_t used = fd < 0 ? 0 : readFull(fd, buf, sizeof buf, 0);
        if (fd >= 0) ::close(fd);
        f.backlog = backlogFromSomaxconn(std::string_view(buf, used));
        return f;
    }();
    return facts;
}

// from_chars reads the leading digits; a sign it takes makes the number
// negative, which is refused like no number at all.
int backlogFromSomaxconn(std::string_view contents) {
    std::string_view line = contents.substr(0, contents.find('\n'));
    line.remove_prefix(std::min(line.find_first_not_of(" \t\r"), line.size()));
    int n = 0;
    const bool read = std::from_chars(line.data(), line.data() + line.size(), n).ec == std::errc();
    if (!read || n <= 0 || n >= backlogTooBig) return defaultBacklog;
    return std::min(n, maxBacklog);
}

void Listener::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Result<Listener> openListener(std::string_view address) {
    auto port = resolvePort(address);
    if (!port) return std::unexpected(port.error());

    NetworkFacts facts = probeNetwork();
    int family = facts.ipv4Mapped || !facts.ipv4 ? AF_INET6 : AF_INET;

    auto stepError = [&](const char* step, int err) {
        return fail("listen tcp " + std::string(address) + ": " + callErrorText(step, err), err);
    };

    int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    // Kernels without flags at creation: they are set afterwards.
    bool flagsAfter = fd < 0 && (errno == EINVAL || errno == EPROTONOSUPPORT);
    if (flagsAfter) fd = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
    if (fd < 0) return stepError("socket", errno);
    // From here the descriptor is closed on every way out.
    Listener listener(fd, {});
    if (flagsAfter && !setFlagsAfterCreation(fd)) return stepError("setnonblock", errno);

    // Dual-stack where the system allows it; an IPv6-only socket still serves.
    if (family == AF_INET6) setIntOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
    if (!setIntOption(fd, SOL_SOCKET, SO_BROADCAST, 1)) return stepError("setsockopt", errno);
    if (!setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1)) return stepError("setsockopt", errno);
    // Without time-outs, keep-alive probes are the only way a vanished peer
    // is ever noticed; the probe count stays at the system default. Set on
    // the listening socket, these are copied into every connection it
    // accepts, so a new connection starts set up without four calls of its
    // own. Failures are ignored: the connections are served anyway.
    setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    setIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, keepAliveSeconds);
    setIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, keepAliveSeconds);

    // Zeroed, the address is the wildcard of either family, and both keep
    // the port in one place; read back after bind, it shows the port the
    // system chose for port 0.
    SocketAddress local{};
    local.any.sa_family = static_cast<sa_family_t>(family);
    static_assert(offsetof(sockaddr_in6, sin6_port) == offsetof(sockaddr_in, sin_port));
    local.v4.sin_port = htons(static_cast<uint16_t>(*port));
    socklen_t length = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (::bind(fd, &local.any, length) != 0) return stepError("bind", errno);
    if (::listen(fd, facts.backlog) != 0) return stepError("listen", errno);
    ::getsockname(fd, &local.any, &length);
    return Listener(listener.release(), socketAddressText(local));
}

// Written out only for a line that shows it, so inet_ntop's cost no longer
// matters. The port sits at one offset in either family.
std::string socketAddressText(const SocketAddress& address) {
    const sa_family_t family = address.any.sa_family;
    if (family != AF_INET && family != AF_INET6) return "";
    const std::string port = ":" + toDecimal(ntohs(address.v4.sin_port));
    const in6_addr& v6 = address.v6.sin6_addr;
    char host[INET6_ADDRSTRLEN];
    if (family == AF_INET6 && !IN6_IS_ADDR_V4MAPPED(&v6))
        return "[" + std::string(::inet_ntop(AF_INET6, &v6, host, sizeof host)) + "]" + port;
    const void* v4 =
        family == AF_INET ? static_cast<const void*>(&address.v4.sin_addr) : &v6.s6_addr[12];
    return ::inet_ntop(AF_INET, v4, host, sizeof host) + port;
}

}  // namespace staticd

#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace staticd {

// What the host's network stack offers; gathered once per process.
struct NetworkFacts {
    bool ipv4 = true;        // an IPv4 TCP socket can be created
    bool ipv4Mapped = true;  // a dual-stack IPv6 socket can bind ::ffff:127.0.0.1
    int backlog = 128;       // from /proc/sys/net/core/somaxconn, clamped
};

// Probes on the first call and returns the same facts on every later one.
// Start-up calls it before the command line is read; openListener uses it.
NetworkFacts probeNetwork();

// The backlog that the contents of the somaxconn file give: the leading
// decimal digits of the first field of the first line; 128 when there are
// none, when they read 0 or 16777215 and more; 65535 at most.
int backlogFromSomaxconn(std::string_view contents);

// The one listening socket: non-blocking, close-on-exec, bound to the
// wildcard address. Owns its descriptor.
class Listener {
  public:
    Listener(int fd, std::string localAddress) : fd_(fd), localAddress_(std::move(localAddress)) {}
    ~Listener() { close(); }
    Listener(Listener&& other) noexcept { *this = std::move(other); }
    // The descriptor this one held is closed with other.
    Listener& operator=(Listener&& other) noexcept {
        std::swap(fd_, other.fd_);
        std::swap(localAddress_, other.localAddress_);
        return *this;
    }

    int fd() const { return fd_; }
    // "[::]:8043" for the dual-stack socket, "0.0.0.0:8043" for an IPv4 one,
    // with the port the system chose when port 0 was asked for.
    const std::string& localAddress() const { return localAddress_; }
    void close();
    // Gives up ownership of the descriptor.
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_ = -1;
    std::string localAddress_;
};

// A socket address of either family as the system fills it in. A peer's is
// kept as these bytes and written out only for a line that shows it.
union SocketAddress {
    sockaddr any;
    sockaddr_in v4;
    sockaddr_in6 v6;
};

// "1.2.3.4:5678" or "[::1]:5678"; an IPv4 peer of a dual-stack socket in its
// IPv4 form. Empty for any other family.
std::string socketAddressText(const SocketAddress& address);

// Opens the listener for address, a host (empty: the wildcard) and a port
// after the last colon. Errors read "listen tcp: address 70000: invalid port"
// or "listen tcp :8043: bind: address already in use".
Result<Listener> openListener(std::string_view address);

// For kernels that cannot set the flags at a socket's creation: sets
// close-on-exec and non-blocking mode; false, with errno set, when the
// latter failed.
bool setFlagsAfterCreation(int fd);

}  // namespace staticd

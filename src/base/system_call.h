#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace staticd {

// Runs a system call until a signal no longer interrupts it. The result is
// the call's return value, or -errno (-EAGAIN for either spelling of "would
// block").
inline ssize_t retryEintr(auto op) noexcept {
    for (;;) {
        ssize_t r = op();
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        return errno == EWOULDBLOCK ? -EAGAIN : -errno;
    }
}

// Reads from offset until n bytes are in buf, the file ends or a read fails;
// returns the count read, so a short count means the file ended or could not
// be read. The file position is never used: no seek precedes a read.
inline std::size_t readFull(int fd, char* buf, std::size_t n, off_t offset) noexcept {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = retryEintr(
            [&] { return ::pread(fd, buf + got, n - got, offset + static_cast<off_t>(got)); });
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

// Writes all of text to fd unless a write fails or takes nothing.
inline void writeFull(int fd, std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t w = retryEintr([&] { return ::write(fd, text.data(), text.size()); });
        if (w <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(w));
    }
}

}  // namespace staticd

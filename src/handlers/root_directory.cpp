#include "handlers/root_directory.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/paths.h"
#include "base/system_error.h"

namespace staticd {

// The handle given up goes to o, which closes it.
FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
}

// open and close are called without the C library's wrappers, as the socket
// calls of runtime/io.h are: those are thread cancellation points.
FileHandle::~FileHandle() {
    if (fd_ >= 0) ::syscall(SYS_close, fd_);
}

RootDirectory::RootDirectory(std::string root)
    : cleanRoot_(cleanLexically(root.empty() ? "." : root)) {}

Result<OpenFile> RootDirectory::open(std::string_view name) const {
    if (name.find('\0') != std::string_view::npos) return fail("invalid character in file path");

    // A lookup name joins to the clean root without another cleaning pass:
    // it has no ".." that could reach into the root text.
    std::string_view head = cleanRoot_;
    std::string_view tail = name;
    if (name == "/") {
        tail = {};
    } else if (cleanRoot_ == "/") {
        head = {};
    } else if (cleanRoot_ == ".") {
        head = {};
        tail.remove_prefix(1);
    }

    // The kernel refuses a path of PATH_MAX bytes or more with ENAMETOOLONG;
    // saying so here keeps the path off the heap.
    char path[PATH_MAX];
    const std::size_t length = head.size() + tail.size();
    if (length >= sizeof path) return fail(callErrorText("open", ENAMETOOLONG), ENAMETOOLONG);
    head.copy(path, head.size());
    tail.copy(path + head.size(), length - head.size());
    path[length] = '\0';

    auto fd = ::syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    // Only the errno matters to the reply; a failed lookup builds no text.
    if (fd < 0) return fail({}, errno);
    // A failed fstat closes the file with the handle.
    FileHandle handle(static_cast<int>(fd));
    struct stat st;
    if (::fstat(handle.fd(), &st) != 0) return fail(callErrorText("fstat", errno), errno);
    return OpenFile{std::move(handle),
                    st.st_size,
                    {st.st_mtim.tv_sec, st.st_mtim.tv_nsec},
                    S_ISDIR(st.st_mode),
                    S_ISREG(st.st_mode)};
}

}  // namespace staticd

/*
 * Gives a test its own directory and fills it with files, directories and links named relative to
 * it. Failures that check sees become exceptions carrying the errno text, while the destructor
 * collects errors in an error_code and goes on to the removal.
 */
#include "support/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace staticd::test {

namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

TempDir::TempDir() {
    // mkdtemp overwrites the X's in place, so this is a writable array. It creates the directory
    // with mode 0700, which the chmod widens.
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
        // Runs before the increment tries to enter the directory. Links are left out because chmod
        // would follow them and change their target.
        if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
        if (ec) break;
    }
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(std::string_view rel, std::string_view content, int mode) const {
    std::string p = join(rel);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    check(fd >= 0, "open for writing");
    std::size_t off = 0;
    while (off < content.size()) {
        // A write may take fewer bytes than asked, so the loop resumes at off; empty content skips
        // it and leaves an empty file.
        ssize_t w = ::write(fd, content.data() + off, content.size() - off);
        check(w > 0, "write");
        off += static_cast<std::size_t>(w);
    }
    ::close(fd);
    ::chmod(p.c_str(), static_cast<mode_t>(mode));
    return p;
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
    // With this flag a symbolic link gets the time itself, not its target.
    check(::utimensat(AT_FDCWD, join(rel).c_str(), times, AT_SYMLINK_NOFOLLOW) == 0, "utimensat");
}

}  // namespace staticd::test

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "handlers/file_time.h"

namespace staticd {

// An open file or directory of the served tree, closed when it goes out of
// scope, so no path out of a request leaks a handle.
class FileHandle {
  public:
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(FileHandle&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    FileHandle& operator=(FileHandle&& o) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle();

    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

// An open file and what one fstat of it told; symbolic links are already resolved.
struct OpenFile {
    FileHandle handle;
    int64_t size = 0;
    FileTime modificationTime;
    bool directory = false;
    bool regular = false;
};

// The served tree: lookups below the root as configured ("" meaning the
// working directory at each lookup).
class RootDirectory {
  public:
    explicit RootDirectory(std::string root);

    // Opens root + name read-only, following links, with its status. The name is a
    // lookup name: rooted and clean (no empty, "." or ".." element), without a
    // trailing slash unless it is "/"; so it never climbs above the root.
    // Opening never waits: a named pipe without a writer opens at once.
    Result<OpenFile> open(std::string_view name) const;

  private:
    std::string cleanRoot_;  // cleanLexically of the root, "." for ""
};

}  // namespace staticd

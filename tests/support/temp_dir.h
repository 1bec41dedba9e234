#pragma once

#include <string>
#include <string_view>

namespace staticd::test {

// A temporary directory under /tmp, removed with everything in it at
// destruction (search bits that a test took away are given back first).
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string join(std::string_view rel) const { return path_ + "/" + std::string(rel); }
    // Writes content to rel and returns its path.
    std::string write(std::string_view rel, std::string_view content, int mode = 0644) const;
    void mkdir(std::string_view rel, int mode = 0755) const;
    void symlink(std::string_view target, std::string_view rel) const;
    void setMtime(std::string_view rel, long seconds) const;

  private:
    std::string path_;
};

}  // namespace staticd::test

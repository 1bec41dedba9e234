#pragma once

#include <cstdint>

namespace staticd {

// A modification time as the file system reports it.
struct FileTime {
    int64_t sec = 0;
    int64_t nsec = 0;

    // Exactly the Unix epoch: no Last-Modified, and the date conditions do
    // not apply.
    bool undated() const { return sec == 0 && nsec == 0; }
};

}  // namespace staticd

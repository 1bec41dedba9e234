#pragma once

#include <cstdint>

namespace staticd {

// A modification time as the file system reports it.
struct FileTime {
    int64_t sec = 0;
    int64_t nsec = 0;

    // The zero time of the time representation, 0001-01-01T00:00:00Z.
    bool zero() const { return sec == -62135596800 && nsec == 0; }
    // The zero time or exactly the Unix epoch: no Last-Modified, and the two
    // date conditions are absent.
    bool undated() const { return zero() || (sec == 0 && nsec == 0); }
};

}  // namespace staticd

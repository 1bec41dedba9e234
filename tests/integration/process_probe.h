#pragma once

// What a server process holds, read from /proc: descriptors, connected
// sockets and resident memory; and a client-side reset.

#include <sys/types.h>

#include <chrono>
#include <thread>
#include <vector>

namespace staticd::test {

// Entries of /proc/<pid>/fd.
int openDescriptors(pid_t pid);
// Their numbers, ascending; a child may hold inherited ones far above the
// rest.
std::vector<int> descriptorNumbers(pid_t pid);
// Descriptors of pid that are TCP or Unix sockets, the listener included.
int openSockets(pid_t pid);
// VmRSS of /proc/<pid>/status in KiB, or -1.
long residentKiB(pid_t pid);

// Whether this build runs under a sanitizer, where resident memory says
// little about what the server keeps.
constexpr bool underSanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

// Closes fd so that the peer sees a reset rather than an orderly end.
void resetAndClose(int fd);

// Polls pred every 5 ms until it holds or timeoutMs passes; the last answer.
template <class Pred>
bool eventually(Pred pred, int timeoutMs = 10000) {
    for (int waited = 0; waited < timeoutMs; waited += 5) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

}  // namespace staticd::test

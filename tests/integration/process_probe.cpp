/*
 * Reads a process's descriptors and memory from /proc, afresh on each call, with nothing kept in
 * between. The two counting functions share a template that resolves each descriptor's link and
 * asks a predicate about the target, while the list of numbers walks the directory on its own.
 * When /proc cannot be read, the result is 0, an empty list or -1, not an error.
 */
#include "process_probe.h"

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <string_view>

namespace staticd::test {

namespace {

template <class Fn>
int countDescriptors(pid_t pid, Fn keep) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    int n = 0;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            char target[128] = {};
            std::string link = dir + "/" + e->d_name;
            // readlink writes no terminator, so its return value bounds the view. A failed call
            // gives an empty view, which openDescriptors still counts and openSockets does not.
            ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
            if (keep(std::string_view(target, len > 0 ? static_cast<std::size_t>(len) : 0))) ++n;
        }
        ::closedir(d);
    }
    return n;
}

}  // namespace

int openDescriptors(pid_t pid) {
    return countDescriptors(pid, [](std::string_view) { return true; });
}

std::vector<int> descriptorNumbers(pid_t pid) {
    std::vector<int> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') out.push_back(std::stoi(e->d_name));
        ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

int openSockets(pid_t pid) {
    return countDescriptors(pid, [](std::string_view t) { return t.starts_with("socket:"); });
}

long residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

void resetAndClose(int fd) {
    // Linger switched on with zero seconds makes close drop unsent data and send a reset on a TCP
    // socket.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

}  // namespace staticd::test

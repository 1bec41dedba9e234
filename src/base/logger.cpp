#include "base/logger.h"

#include <ctime>
#include <mutex>
#include <string>

#include "base/system_call.h"

namespace staticd {

namespace {
std::mutex logMutex;
int logFd = 2;
}  // namespace

void setLogFd(int fd) {
    std::lock_guard lock(logMutex);
    logFd = fd;
}

void logLine(std::string_view message) {
    // The time stamp is taken before the lock, so a line shows when it was
    // logged rather than when it got its turn.
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char prefix[32];
    std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line;
    line.reserve(n + message.size() + 1);
    line.append(prefix, n);
    line.append(message);
    if (message.empty() || message.back() != '\n') line += '\n';

    std::lock_guard lock(logMutex);
    writeFull(logFd, line);
}

}  // namespace staticd

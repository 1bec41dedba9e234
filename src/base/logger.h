#pragma once

#include <string_view>

namespace staticd {

// Writes "YYYY/MM/DD HH:MM:SS " (local time) + message + a line feed unless
// the message ends with one, in a single write(2); lines from different
// threads never interleave.
void logLine(std::string_view message);

// Where log lines go; standard error unless a test points it elsewhere.
void setLogFd(int fd);

}  // namespace staticd

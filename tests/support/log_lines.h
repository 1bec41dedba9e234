#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace staticd::test {

// The messages of the log lines in text, the 20-byte date prefix
// ("2006/01/02 15:04:05 ") removed; a line without that prefix or without
// its line end fails the calling test.
std::vector<std::string> logMessages(std::string_view text);

}  // namespace staticd::test

#pragma once

#include <string>

namespace staticd {

// The system's message for errnum with its first letter lowered when the
// second is lower case ("address already in use"), or "errno N" when the
// number has no message.
std::string systemErrorText(int errnum);

// "call: text", the form in which a failed system call reaches a log line.
std::string callErrorText(const char* call, int errnum);

}  // namespace staticd

/*
 * Turns errno values into log text, which callErrorText prefixes with the failed call's name.
 */
#include "base/system_error.h"

#include <cstring>

#include "base/text.h"

namespace staticd {

std::string systemErrorText(int errnum) {
    // Zero and negative numbers skip the lookup: -11 becomes "errno -11".
    const char* desc = errnum > 0 ? strerrordesc_np(errnum) : nullptr;
    if (desc == nullptr) return "errno " + toDecimal(errnum);
    std::string text(desc);
    if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z')
        text[0] = asciiLowerChar(text[0]);
    return text;
}

std::string callErrorText(const char* call, int errnum) {
    return std::string(call) + ": " + systemErrorText(errnum);
}

}  // namespace staticd

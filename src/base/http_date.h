#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace staticd {

inline constexpr std::size_t httpDateLength = 29;

// "Sun, 06 Nov 1994 08:49:37 GMT": UTC, whole seconds, always 29 bytes.
void formatHttpDate(int64_t unixSeconds, char* out);
std::string formatHttpDate(int64_t unixSeconds);
// The current time in that form, formatted once per second per thread.
std::string_view currentHttpDate();

// IMF-fixdate, then the RFC 850 form, then the asctime form; whole seconds.
std::optional<int64_t> parseHttpDate(std::string_view text);

}  // namespace staticd

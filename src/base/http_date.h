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
// One second in that form, formatted again only when the second changes: a
// worker writes the same Date, and mostly the same file time, over and over.
class HttpDateCache {
  public:
    HttpDateCache() { formatHttpDate(second_, text_); }
    std::string_view format(int64_t unixSeconds) {
        if (unixSeconds != second_) {
            formatHttpDate(unixSeconds, text_);
            second_ = unixSeconds;
        }
        return {text_, httpDateLength};
    }

  private:
    int64_t second_ = 0;
    char text_[httpDateLength];
};

// The current time in that form, cached per thread.
std::string_view currentHttpDate();

// IMF-fixdate, then the RFC 850 form, then the asctime form; whole seconds.
std::optional<int64_t> parseHttpDate(std::string_view text);

}  // namespace staticd

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/http_date.h"

// Whatever a value parses to, its formatted form parses back to the same time.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto t = staticd::parseHttpDate(text);
    if (!t) return 0;
    char buf[staticd::httpDateLength];
    staticd::formatHttpDate(*t, buf);
    auto back = staticd::parseHttpDate(std::string_view(buf, sizeof buf));
    if (!back || *back != *t) std::abort();
    return 0;
}

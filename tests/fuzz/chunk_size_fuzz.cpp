// parseChunkSizeLine against a plain reading of the rule: trailing blanks and
// line ends dropped, extensions cut at ';', then 1 to 16 hex digits.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/request_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view line(reinterpret_cast<const char*>(data), size);
    auto got = staticd::parseChunkSizeLine(line);

    auto end = line.find_last_not_of(" \t\r\n");
    std::string_view digits = end == std::string_view::npos ? "" : line.substr(0, end + 1);
    digits = digits.substr(0, digits.find(';'));
    std::optional<uint64_t> want;
    if (!digits.empty() && digits.size() <= 16 && digits[0] != '-') {
        uint64_t v = 0;
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 16);
        if (ec == std::errc() && ptr == digits.data() + digits.size()) want = v;
    }
    if (got != want) std::abort();
    return 0;
}

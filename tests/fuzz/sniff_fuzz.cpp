// Content sniffer: any bytes give the type of the first matching row, decided
// by the first 512 bytes alone.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mediatypes/sniff_content_type.h"

using namespace staticd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view type = sniffContentType(input);

    std::string_view window = input.substr(0, sniffLength);
    std::size_t firstNonSpace = window.find_first_not_of("\t\n\f\r ");
    if (firstNonSpace == std::string_view::npos) firstNonSpace = window.size();
    std::string_view expected = "application/octet-stream";
    for (const SniffSignature& s : signatureTable) {
        if (matchesSignature(s, window, firstNonSpace)) {
            expected = s.type;
            break;
        }
    }
    if (type != expected) std::abort();
    return 0;
}

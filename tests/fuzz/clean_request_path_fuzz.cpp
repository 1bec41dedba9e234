// The clean form is rooted, holds no empty, "." or ".." element (bar the one
// after a trailing slash), is its own clean form, and the quick cleanliness
// test agrees with building it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "handlers/clean_request_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::string out = staticd::cleanRequestPath(in);

    if (out.empty() || out[0] != '/') std::abort();
    std::size_t start = 1;
    while (start < out.size()) {
        std::size_t end = out.find('/', start);
        if (end == std::string::npos) end = out.size();
        std::string_view element(out.data() + start, end - start);
        if (element.empty() || element == "." || element == "..") std::abort();
        start = end + 1;
    }
    if (out.size() > 1 && (out.back() == '/') != (!in.empty() && in.back() == '/')) std::abort();

    if (staticd::cleanRequestPath(out) != out) std::abort();
    if (!staticd::isCleanRequestPath(out)) std::abort();
    if (staticd::isCleanRequestPath(in) != (out == in)) std::abort();
    return 0;
}

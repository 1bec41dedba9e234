#include "handlers/clean_request_path.h"

#include "base/paths.h"

namespace staticd {

std::string cleanRequestPath(std::string_view path) {
    std::string out =
        path.starts_with('/') ? cleanLexically(path) : cleanLexically("/" + std::string(path));
    if (path.ends_with('/') && out != "/") out += '/';
    return out;
}

bool isCleanRequestPath(std::string_view path) {
    if (path.empty() || path[0] != '/') return false;
    std::size_t start = 1;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view element = path.substr(start, end - start);
        if (element.empty() || element == "." || element == "..") return false;
        start = end + 1;
    }
    return true;
}

}  // namespace staticd

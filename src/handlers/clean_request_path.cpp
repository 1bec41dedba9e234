#include "handlers/clean_request_path.h"

#include "base/paths.h"

namespace staticd {

std::string cleanRequestPath(std::string_view path) {
    std::string out =
        path.starts_with('/') ? cleanLexically(path) : cleanLexically("/" + std::string(path));
    if (path.ends_with('/') && out != "/") out += '/';
    return out;
}

// Each element follows a "/" and is unclean when it is empty (another "/"
// at once; the end after a trailing slash is the one empty element allowed)
// or when one or two dots run up to the next "/" or the end.
bool isCleanRequestPath(std::string_view path) {
    if (!path.starts_with('/')) return false;
    for (std::size_t at = 0; at != std::string_view::npos; at = path.find('/', at + 1)) {
        std::string_view rest = path.substr(at + 1);
        if (rest.starts_with('/')) return false;
        const std::size_t dots = rest.starts_with("..") ? 2 : rest.starts_with('.') ? 1 : 0;
        if (dots != 0 && (rest.size() == dots || rest[dots] == '/')) return false;
    }
    return true;
}

}  // namespace staticd

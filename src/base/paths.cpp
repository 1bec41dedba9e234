#include "base/paths.h"

namespace staticd {

std::string cleanLexically(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path[0] == '/';
    std::string out;
    out.reserve(path.size());
    if (rooted) out += '/';
    // dotdot: where in out a ".." may no longer back up past.
    std::size_t dotdot = out.size();
    std::size_t r = rooted ? 1 : 0;
    const std::size_t n = path.size();
    while (r < n) {
        if (path[r] == '/') {
            ++r;
        } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
            ++r;
        } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
            r += 2;
            if (out.size() > dotdot) {
                std::size_t w = out.size() - 1;
                while (w > dotdot && out[w] != '/')
                    --w;
                out.resize(w);
            } else if (!rooted) {
                if (!out.empty()) out += '/';
                out += "..";
                dotdot = out.size();
            }
        } else {
            if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
            while (r < n && path[r] != '/')
                out += path[r++];
        }
    }
    if (out.empty()) return ".";
    return out;
}

std::string_view baseName(std::string_view path) {
    if (path.empty()) return ".";
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    if (path.empty()) return "/";
    auto slash = path.rfind('/');
    if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
    return path;
}

}  // namespace staticd

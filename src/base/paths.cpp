/*
 * Both functions work on the path's text alone and never ask the file system, so a ".." cancels
 * the name before it even where that name is a symbolic link.
 */
#include "base/paths.h"

#include <algorithm>

namespace staticd {

std::string cleanLexically(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path[0] == '/';
    std::string out = rooted ? "/" : "";
    out.reserve(path.size());
    // dotdot: where in out a ".." may no longer back up past.
    std::size_t dotdot = out.size();
    for (std::size_t at = 0; at < path.size();) {
        // Without a further slash, min turns npos into the path's size, and the next start, one
        // beyond it, ends the loop.
        const std::size_t slash = std::min(path.find('/', at), path.size());
        const std::string_view element = path.substr(at, slash - at);
        at = slash + 1;
        if (element.empty() || element == ".") continue;
        if (element != "..") {
            if (out.size() > (rooted ? 1 : 0)) out += '/';
            out += element;
        } else if (out.size() > dotdot) {
            const std::size_t last = out.rfind('/');
            // For "/a/.." the last slash lies before dotdot (1), so the cut stops there and keeps
            // the root.
            out.resize(last == std::string::npos || last < dotdot ? dotdot : last);
        } else if (!rooted) {
            // Moving dotdot past this ".." keeps later ones from cancelling it: "a/../../b" gives
            // "../b".
            out += out.empty() ? ".." : "/..";
            dotdot = out.size();
        }
    }
    return out.empty() ? "." : out;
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

#pragma once

#include <string>
#include <string_view>

namespace staticd {

// Lexical path cleaning: runs of slashes collapse, "." elements go, ".."
// cancels the element before it (and is dropped at the start of a rooted
// path, kept at the front of a relative one), no trailing slash except for
// the root; an empty result is ".".
std::string cleanLexically(std::string_view path);

// Everything after the last '/' once trailing slashes are removed; "." for an
// empty path and "/" for a path of slashes only.
std::string_view baseName(std::string_view path);

}  // namespace staticd

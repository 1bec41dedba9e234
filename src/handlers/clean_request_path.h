#pragma once

#include <string>
#include <string_view>

namespace staticd {

// The canonical form of a request path: rooted, lexically clean, and ending
// in "/" exactly when the input did (the root aside).
std::string cleanRequestPath(std::string_view path);

// cleanRequestPath(path) == path, decided without building the clean form:
// rooted, and no empty, "." or ".." element except one empty element after a
// trailing slash.
bool isCleanRequestPath(std::string_view path);

}  // namespace staticd

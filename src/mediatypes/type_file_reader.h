#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace staticd {

// Longest line of a type file, carriage return included, line feed excluded.
inline constexpr std::size_t maxTypeFileLine = 65535;

// Calls onLine for every line of fd: a line ends at a line feed, one carriage
// return directly before it is dropped, and a last line without a line feed
// counts too. Fails on a read error, or when a line is longer than
// maxTypeFileLine; every line before the failure has been delivered.
Result<void> readTypeFileLines(int fd, const std::function<void(std::string_view)>& onLine);

// One line of a type file: the media type field and the extension fields that
// register under it (without the leading "."). type is empty when the line
// registers nothing: fewer than two fields, or a first field beginning with
// "#". The extensions stop before the first field that begins with "#".
struct TypeFileEntry {
    std::string_view type;
    std::vector<std::string_view> extensions;
};

// Fills entry from line; the views point into line.
void splitTypeFileLine(std::string_view line, TypeFileEntry& entry);

}  // namespace staticd

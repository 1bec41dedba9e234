#pragma once

#include <string>
#include <string_view>

#include "runtime/task.h"

namespace staticd {

class ResponseWriter;

// Appends one listing line for an entry: <a href="TARGET">TEXT</a> and a
// line feed, where the shown name carries a "/" for a directory.
void appendListingLine(std::string& out, std::string_view name, bool directory);

// Answers with the HTML listing of the open directory directoryFd, which the
// caller keeps open until the answer completes: entries in byte-wise name
// order, or 500 "Error reading directory" when an entry cannot be read.
Task<void> listDirectory(ResponseWriter& w, int directoryFd);

}  // namespace staticd

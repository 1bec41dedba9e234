#pragma once

#include <string>
#include <string_view>

#include "runtime/task.h"

namespace staticd {

class ResponseWriter;
class FileHandle;

// Appends one listing line for an entry: <a href="TARGET">TEXT</a> and a
// line feed, where the shown name carries a "/" for a directory.
void appendListingLine(std::string& out, std::string_view name, bool directory);

// Answers with the HTML listing of an open directory, entries in byte-wise
// name order; 500 "Error reading directory" when an entry cannot be read.
Task<void> listDirectory(ResponseWriter& w, const FileHandle& directory);

}  // namespace staticd

#pragma once

#include <string_view>

#include "base/header_map.h"
#include "mediatypes/extension_type_table.h"

namespace staticd {

// The extension of a file name: from the last "." after the last "/" to the
// end; empty when there is no such dot.
std::string_view fileExtension(std::string_view name);

// Chooses the Content-Type of a delivered file. A Content-Type key already in
// headers wins untouched (its first value, or the empty text). Otherwise the
// extension of name is looked up in table, and failing that up to sniffLength
// bytes from the start of fd are sniffed (read failures are not reported;
// the bytes before one count), leaving its position where it was. The type
// found is set as the only Content-Type value. A type taken from headers
// stays valid only until their Content-Type changes.
std::string_view selectContentType(ResponseHeaders& headers, std::string_view name, int fd,
                                   ExtensionTypeTable& table = processExtensionTypeTable());

}  // namespace staticd

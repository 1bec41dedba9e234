#pragma once

#include <string_view>

namespace staticd {

// The reason phrase of a status code, or the empty text for a code outside
// the table.
std::string_view statusText(int code);

// "HTTP/1.1 404 Not Found\r\n"; a code without a phrase gets
// "status code NNN".
std::string_view statusLine(int code, bool http11);

}  // namespace staticd

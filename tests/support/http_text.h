#pragma once

// Request and response text for wire tests.

#include <cstddef>
#include <string>
#include <string_view>

namespace staticd::test {

// "<method> <target> HTTP/1.1\r\nHost: t\r\n<extraHeaders>\r\n"
std::string request(std::string_view method, std::string_view target,
                    std::string_view extraHeaders = "");
// request("GET", target, extraHeaders)
std::string get(std::string_view target, std::string_view extraHeaders = "");

// Each "Date: " line value of the HttpDate form (29 bytes, as in
// "Sun, 06 Nov 1994 08:49:37 GMT") replaced by "<date>"; a value of any
// other form stays, so an exact comparison shows it.
std::string maskDates(std::string_view bytes);

// The length on the wire of a text that maskDates produced.
std::size_t wireLength(std::string_view masked);

// The 29-byte HttpDate form.
bool isHttpDateForm(std::string_view text);

}  // namespace staticd::test

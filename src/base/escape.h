#pragma once

#include <string>
#include <string_view>

namespace staticd {

// Percent-encodes every byte except ASCII letters, digits and -._~$&+,/:;=@,
// with upper-case hex digits.
std::string escapeUrlPath(std::string_view path);
void appendEscapedUrlPath(std::string& out, std::string_view path);
// The same into a buffer with room for 3 * path.size() bytes; returns the end.
char* writeEscapedUrlPath(char* out, std::string_view path);

// Each byte of 0x80 or more becomes "%" and two lower-case hex digits.
std::string percentEncodeHighBytes(std::string_view text);

// & < > " ' become &amp; &lt; &gt; &#34; &#39; in one pass.
std::string escapeHtmlText(std::string_view text);
void appendEscapedHtmlText(std::string& out, std::string_view text);
// The same into a buffer with room for 5 * text.size() bytes; returns the end.
char* writeEscapedHtmlText(char* out, std::string_view text);

}  // namespace staticd

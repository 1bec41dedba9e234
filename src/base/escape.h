#pragma once

#include <string>
#include <string_view>

#include "base/byte_set.h"

namespace staticd {

inline constexpr std::string_view upperHexDigits = "0123456789ABCDEF";
inline constexpr std::string_view lowerHexDigits = "0123456789abcdef";

// The one percent-encoder: every byte outside keep becomes "%" and its value
// in two hex digits. The write form needs room for 3 * text.size() bytes and
// returns the end. Over urlPathSafe it escapes a URL path.
char* writePercentEncoded(char* out, std::string_view text, const ByteSet& keep,
                          std::string_view hex = upperHexDigits);
void appendPercentEncoded(std::string& out, std::string_view text, const ByteSet& keep,
                          std::string_view hex = upperHexDigits);
// The URL-path escaping of listings, redirects and the request record.
inline std::string escapeUrlPath(std::string_view path) {
    std::string out;
    appendPercentEncoded(out, path, urlPathSafe);
    return out;
}
// Whether text is exactly the upper-case encoding of decoded over keep,
// decided without building that encoding.
bool isPercentEncodingOf(std::string_view text, std::string_view decoded, const ByteSet& keep);

// A name inside a directory as a reference relative to that directory:
// percent-encoded outside keep, with "./" in front when the name holds a ":",
// which would otherwise make what stands before it read as a scheme. The
// write form needs room for 3 * name.size() + 2 bytes.
char* writeRelativeReference(char* out, std::string_view name, const ByteSet& keep);
void appendRelativeReference(std::string& out, std::string_view name, const ByteSet& keep);

// Each byte of 0x80 or more becomes "%" and two lower-case hex digits.
std::string percentEncodeHighBytes(std::string_view text);

// & < > " ' become &amp; &lt; &gt; &#34; &#39; in one pass.
void appendEscapedHtmlText(std::string& out, std::string_view text);
// The same into a buffer with room for 5 * text.size() bytes; returns the end.
char* writeEscapedHtmlText(char* out, std::string_view text);
inline std::string escapeHtmlText(std::string_view text) {
    std::string out;
    appendEscapedHtmlText(out, text);
    return out;
}

}  // namespace staticd

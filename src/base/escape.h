#pragma once

#include <string>
#include <string_view>

#include "base/byte_set.h"

namespace staticd {

enum class HexCase { upper, lower };

// The one percent-encoder: every byte outside keep becomes "%" and its value
// in two hex digits. The write form needs room for 3 * text.size() bytes and
// returns the end.
char* writePercentEncoded(char* out, std::string_view text, const ByteSet& keep,
                          HexCase hexCase = HexCase::upper);
void appendPercentEncoded(std::string& out, std::string_view text, const ByteSet& keep,
                          HexCase hexCase = HexCase::upper);
// Whether text is exactly the upper-case encoding of decoded over keep,
// decided without building that encoding.
bool isPercentEncodingOf(std::string_view text, std::string_view decoded, const ByteSet& keep);

// Percent-encodes every byte except ASCII letters, digits and -._~$&+,/:;=@,
// with upper-case hex digits.
std::string escapeUrlPath(std::string_view path);

// A name inside a directory as a reference relative to that directory:
// percent-encoded outside keep, with "./" in front when the name holds a ":",
// which would otherwise make what stands before it read as a scheme. The
// write form needs room for 3 * name.size() + 2 bytes.
char* writeRelativeReference(char* out, std::string_view name, const ByteSet& keep);
void appendRelativeReference(std::string& out, std::string_view name, const ByteSet& keep);

// Each byte of 0x80 or more becomes "%" and two lower-case hex digits.
std::string percentEncodeHighBytes(std::string_view text);

// & < > " ' become &amp; &lt; &gt; &#34; &#39; in one pass.
std::string escapeHtmlText(std::string_view text);
void appendEscapedHtmlText(std::string& out, std::string_view text);
// The same into a buffer with room for 5 * text.size() bytes; returns the end.
char* writeEscapedHtmlText(char* out, std::string_view text);

}  // namespace staticd

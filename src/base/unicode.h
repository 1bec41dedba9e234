#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

namespace staticd {

// Decodes one UTF-8 sequence at the front of text: {rune, size}, or {-1, 1}
// when the bytes there are not valid UTF-8 (overlong forms and surrogates
// included). text must not be empty.
std::pair<int32_t, std::size_t> decodeUtf8(std::string_view text);

// Writes rune as UTF-8 into out, which has room for four bytes; returns the
// length written.
std::size_t encodeUtf8(uint32_t rune, char* out);

// Letters, marks, numbers, punctuation, symbols and U+0020; not controls,
// other spaces, format characters, private-use, non-characters or unassigned
// code points.
bool isPrintableRune(uint32_t rune);

}  // namespace staticd

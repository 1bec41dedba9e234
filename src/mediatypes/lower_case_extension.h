#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace staticd {

// The simple (one code point to one code point) Unicode lower-case mapping;
// code points without a lower-case form map to themselves.
uint32_t lowerRune(uint32_t rune);

// Lower-casing only ever grows a character from two UTF-8 bytes to three
// (U+023A and U+023E), so the output never exceeds one and a half times the
// input.
constexpr std::size_t lowerCaseCapacity(std::size_t size) {
    return size + size / 2;
}

// Lower-cases an extension into out, which has room for
// lowerCaseCapacity(text.size()) bytes, and returns the length written.
// Every well-formed UTF-8 character goes through lowerRune, and a byte that
// does not start one is copied unchanged. Keeping such bytes (rather than
// substituting U+FFFD) keeps distinct malformed extensions distinct.
std::size_t lowerExtensionInto(std::string_view text, char* out);

std::string lowerExtension(std::string_view text);

}  // namespace staticd

#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace staticd {

// A set of byte values, for the character classes of the wire grammar.
using ByteSet = std::array<bool, 256>;

// ASCII letters and digits plus the given punctuation.
constexpr ByteSet alphanumericPlus(std::string_view punctuation) {
    ByteSet t{};
    for (int c = 0; c < 256; ++c)
        t[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    for (char c : punctuation)
        t[static_cast<unsigned char>(c)] = true;
    return t;
}

// The length of the run of bytes of set that text starts with, read four at
// a time: most texts are all in their set, such as a target or a host.
constexpr std::size_t spanOf(std::string_view text, const ByteSet& set) {
    auto in = [&](std::size_t i) { return set[static_cast<unsigned char>(text[i])]; };
    std::size_t i = 0;
    while (i + 4 <= text.size() && in(i) && in(i + 1) && in(i + 2) && in(i + 3))
        i += 4;
    while (i < text.size() && in(i))
        ++i;
    return i;
}

// The bytes a URL path carries unencoded.
inline constexpr ByteSet urlPathSafe = alphanumericPlus("-._~$&+,/:;=@");
// The ASCII bytes a request host may carry literally.
inline constexpr ByteSet hostSafe = alphanumericPlus("-._~!$&'()*+,;=:[]<>\"");
// Token characters of header names.
inline constexpr ByteSet tokenChars = alphanumericPlus("!#$%&'*+-.^_`|~");

}  // namespace staticd

#pragma once

#include <array>
#include <string_view>

namespace staticd {

// A set of byte values, for the character classes of the wire grammar.
using ByteSet = std::array<bool, 256>;

// ASCII letters and digits plus the given punctuation.
constexpr ByteSet alphanumericPlus(std::string_view punctuation) {
    ByteSet t{};
    for (int c = '0'; c <= '9'; ++c)
        t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c)
        t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c)
        t[c] = true;
    for (char c : punctuation)
        t[static_cast<unsigned char>(c)] = true;
    return t;
}

// The bytes a URL path carries unencoded.
inline constexpr ByteSet urlPathSafe = alphanumericPlus("-._~$&+,/:;=@");
// The ASCII bytes a request host may carry literally.
inline constexpr ByteSet hostSafe = alphanumericPlus("-._~!$&'()*+,;=:[]<>\"");
// Token characters of header names.
inline constexpr ByteSet tokenChars = alphanumericPlus("!#$%&'*+-.^_`|~");

}  // namespace staticd

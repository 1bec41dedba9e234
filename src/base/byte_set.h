#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

inline constexpr std::uint64_t byteOnes = 0x0101010101010101;

// Whether flags(w) sets the top bit of some byte of w for the words of s: its
// bytes eight at a time, the last word overlapping the one before; a shorter
// s is filled out with spaces, which no test flags. A test such as
// (w - n * byteOnes) & ~w, which flags the bytes below n, is exact for this
// question: only a flagged byte borrows, so a wrong flag sits above a right one.
template <class Flags>
bool anyByteFlagged(std::string_view s, Flags flags) {
    std::uint64_t w = 0x20 * byteOnes;
    if (s.size() < 8) {
        std::memcpy(&w, s.data(), s.size());
        return (flags(w) & byteOnes << 7) != 0;
    }
    const char* const last = s.data() + s.size() - 8;
    std::memcpy(&w, last, 8);
    std::uint64_t found = flags(w);
    for (const char* at = s.data(); at < last; at += 8) {
        std::memcpy(&w, at, 8);
        found |= flags(w);
    }
    return (found & byteOnes << 7) != 0;
}

// The bytes a URL path carries unencoded.
inline constexpr ByteSet urlPathSafe = alphanumericPlus("-._~$&+,/:;=@");
// The ASCII bytes a request host may carry literally.
inline constexpr ByteSet hostSafe = alphanumericPlus("-._~!$&'()*+,;=:[]<>\"");
// Token characters of header names.
inline constexpr ByteSet tokenChars = alphanumericPlus("!#$%&'*+-.^_`|~");

}  // namespace staticd

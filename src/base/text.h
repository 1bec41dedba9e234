#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace staticd {

// The %q form: a double-quoted literal with backslash escapes (\" \\ \a \b
// \f \n \r \t \v, \xNN for other control bytes and for bytes that are not
// valid UTF-8, \uNNNN / \UNNNNNNNN for unprintable characters); printable
// characters, non-ASCII ones included, are kept.
std::string quote(std::string_view text);

enum class IntError { syntax, range };

// Signed 64-bit conversion with one optional leading '+' or '-'. base 10 reads
// decimal digits only; base 0 takes the base from the prefix ("0x"/"0X" hex,
// a leading "0" octal, else decimal).
std::expected<int64_t, IntError> parseInt64(std::string_view text, int base = 10);

// The text of a conversion failure: "invalid syntax" or "value out of range".
std::string_view intErrorText(IntError e);

// Appends the decimal form of v.
void appendDecimal(std::string& out, int64_t v);
std::string toDecimal(int64_t v);

// ASCII lower-casing.
constexpr char asciiLowerChar(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}
std::string asciiLower(std::string_view text);
// Inline: most texts differ in length from the fixed word they are held to.
constexpr bool asciiEqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        // Letters that differ in bit 5 alone are one letter's two cases.
        if (x != y &&
            ((x | 0x20) != (y | 0x20) || static_cast<unsigned char>((x | 0x20) - 'a') >= 26))
            return false;
    }
    return true;
}

// Strips the given bytes from both ends. Inline: the byte sets are short
// literals, and most values have nothing to strip.
constexpr std::string_view trim(std::string_view text, std::string_view bytes = " \t\r\n") {
    auto strip = [&](char c) {
        for (char b : bytes)
            if (b == c) return true;
        return false;
    };
    while (!text.empty() && strip(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && strip(text.back()))
        text.remove_suffix(1);
    return text;
}

// Calls f(word, whole) on each run of bytes other than SP, HT and ',' in
// value, until f returns false; false when it did. whole tells whether the
// word is all of its comma-separated element trimmed of SP and HT, so the
// token test and the element test of one list are read in a single walk.
template <class F>
constexpr bool eachWord(std::string_view value, F&& f) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    bool first = true;  // no word yet in this element
    for (std::size_t i = 0, n = value.size(); i < n;) {
        std::size_t end = i;
        while (end < n && value[end] != ',' && !blank(value[end]))
            ++end;
        std::size_t next = end;
        while (next < n && blank(value[next]))
            ++next;
        const bool comma = next < n && value[next] == ',';
        if (end != i && !f(value.substr(i, end - i), first && (comma || next == n))) return false;
        first = comma || (first && end == i);
        i = next + comma;
    }
    return true;
}

// Calls f on each comma-separated element of value, trimmed of trimmed,
// until f returns false; false when it did.
template <class F>
bool eachElement(std::string_view value, std::string_view trimmed, F&& f) {
    while (true) {
        auto comma = value.find(',');
        if (!f(trim(value.substr(0, comma), trimmed))) return false;
        if (comma == std::string_view::npos) return true;
        value.remove_prefix(comma + 1);
    }
}

// Whether token, which holds no SP, HT or ',', is one of the words of value
// (eachWord), in any letter case.
constexpr bool hasToken(std::string_view value, std::string_view token) {
    return !eachWord(value,
                     [&](std::string_view word, bool) { return !asciiEqualFold(word, token); });
}

}  // namespace staticd

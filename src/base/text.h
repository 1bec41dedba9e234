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
bool asciiEqualFold(std::string_view a, std::string_view b);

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

// Whether value holds token (case-insensitively), delimited by the start or
// end of the value, a space, a tab or a comma.
bool hasToken(std::string_view value, std::string_view token);

}  // namespace staticd

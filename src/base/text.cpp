#include "base/text.h"

#include <charconv>
#include <limits>

#include "base/unicode.h"

namespace staticd {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

void appendHex(std::string& out, uint32_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i)
        out += hexDigits[(v >> (4 * i)) & 0xF];
}

}  // namespace

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            switch (c) {
                case '"':
                    out += "\\\"";
                    continue;
                case '\\':
                    out += "\\\\";
                    continue;
                case '\a':
                    out += "\\a";
                    continue;
                case '\b':
                    out += "\\b";
                    continue;
                case '\f':
                    out += "\\f";
                    continue;
                case '\n':
                    out += "\\n";
                    continue;
                case '\r':
                    out += "\\r";
                    continue;
                case '\t':
                    out += "\\t";
                    continue;
                case '\v':
                    out += "\\v";
                    continue;
                default:
                    break;
            }
            if (c < 0x20 || c == 0x7F) {
                out += "\\x";
                appendHex(out, c, 2);
            } else {
                out += static_cast<char>(c);
            }
            continue;
        }
        auto [rune, size] = decodeUtf8(text.substr(i));
        if (rune < 0) {
            out += "\\x";
            appendHex(out, c, 2);
            ++i;
            continue;
        }
        if (isPrintableRune(static_cast<uint32_t>(rune))) {
            out.append(text.substr(i, size));
        } else if (rune < 0x10000) {
            out += "\\u";
            appendHex(out, static_cast<uint32_t>(rune), 4);
        } else {
            out += "\\U";
            appendHex(out, static_cast<uint32_t>(rune), 8);
        }
        i += size;
    }
    out += '"';
    return out;
}

std::expected<int64_t, IntError> parseInt64(std::string_view s, int base) {
    if (s.empty()) return std::unexpected(IntError::syntax);
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (base == 0) {
        base = 10;
        if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
            base = 16;
            s.remove_prefix(2);
        } else if (s.size() >= 1 && s[0] == '0') {
            base = 8;
            if (s.size() > 1) s.remove_prefix(1);
        }
    }
    if (s.empty()) return std::unexpected(IntError::syntax);
    uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    uint64_t value = 0;
    bool overflow = false;
    for (char ch : s) {
        int d;
        if (ch >= '0' && ch <= '9')
            d = ch - '0';
        else if (ch >= 'a' && ch <= 'z')
            d = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'Z')
            d = ch - 'A' + 10;
        else
            return std::unexpected(IntError::syntax);
        if (d >= base) return std::unexpected(IntError::syntax);
        if (overflow) continue;
        if (value > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
            overflow = true;
            continue;
        }
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    if (overflow) return std::unexpected(IntError::range);
    if (negative) return static_cast<int64_t>(0 - value);
    return static_cast<int64_t>(value);
}

std::string_view intErrorText(IntError e) {
    return e == IntError::syntax ? "invalid syntax" : "value out of range";
}

void appendDecimal(std::string& out, int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

std::string toDecimal(int64_t v) {
    std::string s;
    appendDecimal(s, v);
    return s;
}

void releaseIfLarge(std::string& s, std::size_t keep) {
    if (s.capacity() > keep) std::string().swap(s);
}

std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

bool asciiEqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

bool hasToken(std::string_view v, std::string_view token) {
    if (token.empty()) return false;
    auto delim = [](char c) { return c == ' ' || c == ',' || c == '\t'; };
    for (std::size_t i = 0; i + token.size() <= v.size(); ++i) {
        if (!asciiEqualFold(v.substr(i, token.size()), token)) continue;
        if (i > 0 && !delim(v[i - 1])) continue;
        std::size_t after = i + token.size();
        if (after < v.size() && !delim(v[after])) continue;
        return true;
    }
    return false;
}

}  // namespace staticd

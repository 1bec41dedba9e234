#include "mediatypes/media_type.h"

#include <algorithm>

#include "base/text.h"

namespace staticd {

namespace {

// Printable ASCII other than the MIME separators ("tspecials").
bool isMimeTokenChar(unsigned char c) {
    constexpr std::string_view separators = "()<>@,;:\\\"/[]?=";
    return c >= 0x21 && c <= 0x7E &&
           separators.find(static_cast<char>(c)) == std::string_view::npos;
}

// The characters an extended value may hold outside of %XX escapes.
bool isAttributeChar(unsigned char c) {
    return isMimeTokenChar(c) && c != '*' && c != '\'' && c != '%';
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Readers over the rest of the text, each taking what it reads off the front.
void skipBlanks(std::string_view& s) {
    while (s.starts_with(' ') || s.starts_with('\t'))
        s.remove_prefix(1);
}

bool consume(std::string_view& s, char c) {
    if (!s.starts_with(c)) return false;
    s.remove_prefix(1);
    return true;
}

std::string_view token(std::string_view& s) {
    std::size_t n = 0;
    while (n < s.size() && isMimeTokenChar(static_cast<unsigned char>(s[n])))
        ++n;
    const std::string_view t = s.substr(0, n);
    s.remove_prefix(n);
    return t;
}

// A quoted string after its opening quote; false when it is not closed or
// holds a bare line break.
bool quotedRest(std::string_view& s) {
    while (!s.empty()) {
        const char c = s[0];
        s.remove_prefix(1);
        if (c == '"') return true;
        if (c == '\r' || c == '\n') return false;
        // A backslash takes the next byte as it is, unless that is a line
        // break, which the next round refuses.
        if (c == '\\' && !s.empty() && s[0] != '\r' && s[0] != '\n') s.remove_prefix(1);
    }
    return false;
}

// Attribute characters, and where escapes are allowed %XX escapes too.
bool validOctets(std::string_view v, bool escapes = true) {
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (escapes && v[i] == '%' && i + 2 < v.size() && isHexDigit(v[i + 1]) &&
            isHexDigit(v[i + 2]))
            i += 2;
        else if (!isAttributeChar(static_cast<unsigned char>(v[i])))
            return false;
    }
    return true;
}

// Checks the parameter-extension suffix of an attribute and its value.
bool validParameter(std::string_view attribute, std::string_view value, bool quoted) {
    const std::size_t star = attribute.find('*');
    if (star == 0) return false;
    if (star == std::string_view::npos) return true;
    // What follows the first "*": nothing (name*), a section (name*N) or an
    // extended section (name*N*), N decimal without leading zeros.
    std::string_view section = attribute.substr(star + 1);
    const bool extended = section.empty() || section.ends_with('*');
    if (!section.empty()) {
        if (extended) section.remove_suffix(1);
        const bool isNumber =
            std::ranges::all_of(section, [](char c) { return c >= '0' && c <= '9'; });
        if (section.empty() || !isNumber || (section.size() > 1 && section[0] == '0')) return false;
    }
    if (!extended) return true;
    if (quoted) return false;
    if (!section.empty() && section != "0") return validOctets(value);
    // The first section is charset "'" language "'" octets. Without a first
    // quote the search for the second starts at 0 and finds none either.
    const std::size_t first = value.find('\'');
    const std::size_t second = value.find('\'', first + 1);
    return second != std::string_view::npos && validOctets(value.substr(0, first), false) &&
           validOctets(value.substr(first + 1, second - first - 1), false) &&
           validOctets(value.substr(second + 1));
}

}  // namespace

std::optional<MediaTypeParts> parseMediaType(std::string_view text) {
    MediaTypeParts parts;
    std::string_view s = text;
    skipBlanks(s);
    parts.type = token(s);
    if (parts.type.empty()) return std::nullopt;
    if (consume(s, '/')) {
        parts.subtype = token(s);
        if (parts.subtype.empty()) return std::nullopt;
    }
    skipBlanks(s);
    std::vector<std::string_view> attributes;
    while (!s.empty()) {
        if (!consume(s, ';')) return std::nullopt;
        skipBlanks(s);
        if (s.empty() || s[0] == ';') continue;
        const char* from = s.data();
        std::string_view attribute = token(s);
        if (attribute.empty()) return std::nullopt;
        skipBlanks(s);
        if (!consume(s, '=')) return std::nullopt;
        skipBlanks(s);
        const char* valueFrom = s.data();
        const bool quoted = consume(s, '"');
        if (quoted ? !quotedRest(s) : token(s).empty()) return std::nullopt;
        if (!validParameter(attribute, std::string_view(valueFrom, s.data()), quoted))
            return std::nullopt;
        for (std::string_view seen : attributes)
            if (asciiEqualFold(seen, attribute)) return std::nullopt;
        attributes.push_back(attribute);
        parts.hasCharset |= asciiEqualFold(attribute.substr(0, attribute.find('*')), "charset");
        parts.parameters.push_back(std::string_view(from, s.data()));
        skipBlanks(s);
    }
    return parts;
}

std::optional<std::string> storedMediaType(std::string_view type) {
    auto parts = parseMediaType(type);
    if (!parts) return std::nullopt;
    if (!type.starts_with("text/") || parts->hasCharset) return std::string(type);
    // "text/" begins the text, so type, "/" and subtype follow it unbroken.
    std::string out = asciiLower(type.substr(0, parts->type.size() + 1 + parts->subtype.size()));
    for (std::string_view p : parts->parameters) {
        out += "; ";
        out += p;
    }
    out += "; charset=utf-8";
    return out;
}

}  // namespace staticd

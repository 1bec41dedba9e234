#include "base/escape.h"

#include "base/byte_set.h"

namespace staticd {

// Both escapers write into room sized for the worst case, so that a name
// costs one capacity check however many bytes it escapes.
char* writeEscapedUrlPath(char* out, std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (urlPathSafe[c]) {
            *out++ = ch;
        } else {
            *out++ = '%';
            *out++ = hex[c >> 4];
            *out++ = hex[c & 15];
        }
    }
    return out;
}

void appendEscapedUrlPath(std::string& out, std::string_view path) {
    const std::size_t at = out.size();
    out.resize_and_overwrite(at + 3 * path.size(), [&](char* data, std::size_t) {
        return static_cast<std::size_t>(writeEscapedUrlPath(data + at, path) - data);
    });
}

std::string escapeUrlPath(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    appendEscapedUrlPath(out, path);
    return out;
}

std::string percentEncodeHighBytes(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

namespace {

// The bytes escapeHtmlText replaces.
constexpr ByteSet htmlSpecial = [] {
    ByteSet t{};
    for (char c : std::string_view("&<>\"'"))
        t[static_cast<unsigned char>(c)] = true;
    return t;
}();

}  // namespace

char* writeEscapedHtmlText(char* out, std::string_view text) {
    for (char c : text) {
        if (!htmlSpecial[static_cast<unsigned char>(c)]) {
            *out++ = c;
            continue;
        }
        std::string_view entity;
        switch (c) {
            case '&':
                entity = "&amp;";
                break;
            case '<':
                entity = "&lt;";
                break;
            case '>':
                entity = "&gt;";
                break;
            case '"':
                entity = "&#34;";
                break;
            default:  // the apostrophe
                entity = "&#39;";
                break;
        }
        out += entity.copy(out, entity.size());
    }
    return out;
}

void appendEscapedHtmlText(std::string& out, std::string_view text) {
    const std::size_t at = out.size();
    out.resize_and_overwrite(at + 5 * text.size(), [&](char* data, std::size_t) {
        return static_cast<std::size_t>(writeEscapedHtmlText(data + at, text) - data);
    });
}

std::string escapeHtmlText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendEscapedHtmlText(out, text);
    return out;
}

}  // namespace staticd

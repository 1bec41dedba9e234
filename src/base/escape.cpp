#include "base/escape.h"

#include "base/byte_set.h"

namespace staticd {

void appendEscapedUrlPath(std::string& out, std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (char ch : path) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (urlPathSafe[c]) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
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

void appendEscapedHtmlText(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
}

std::string escapeHtmlText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendEscapedHtmlText(out, text);
    return out;
}

}  // namespace staticd

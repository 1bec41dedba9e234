#include "base/escape.h"

#include "base/byte_set.h"

namespace staticd {

// Both escapers copy runs of bytes that pass unchanged in one append: names
// in listings are mostly plain.
void appendEscapedUrlPath(std::string& out, std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::size_t run = 0;
    for (std::size_t i = 0; i < path.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(path[i]);
        if (urlPathSafe[c]) continue;
        out.append(path, run, i - run);
        const char encoded[3] = {'%', hex[c >> 4], hex[c & 15]};
        out.append(encoded, 3);
        run = i + 1;
    }
    out.append(path, run);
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
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::string_view entity;
        switch (text[i]) {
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
            case '\'':
                entity = "&#39;";
                break;
            default:
                continue;
        }
        out.append(text, run, i - run);
        out += entity;
        run = i + 1;
    }
    out.append(text, run);
}

std::string escapeHtmlText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    appendEscapedHtmlText(out, text);
    return out;
}

}  // namespace staticd

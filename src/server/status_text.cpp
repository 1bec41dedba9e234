#include "server/status_text.h"

#include <array>
#include <cstdio>
#include <string>

namespace staticd {

namespace {

struct Phrase {
    int code;
    std::string_view text;
};

constexpr Phrase phrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// Status lines for every code 0..999 and both versions, built once.
struct LineTable {
    std::array<std::string, 2000> lines;
    LineTable() {
        for (int code = 0; code < 1000; ++code) {
            for (int v = 0; v < 2; ++v) {
                char digits[8];
                std::snprintf(digits, sizeof digits, "%03d", code);
                std::string_view phrase = statusText(code);
                std::string& l = lines[static_cast<std::size_t>(code * 2 + v)];
                l = v ? "HTTP/1.1 " : "HTTP/1.0 ";
                l += digits;
                l += ' ';
                if (phrase.empty()) {
                    l += "status code ";
                    l += digits;
                } else {
                    l += phrase;
                }
                l += "\r\n";
            }
        }
    }
};

}  // namespace

std::string_view statusText(int code) {
    for (const Phrase& p : phrases)
        if (p.code == code) return p.text;
    return {};
}

std::string_view statusLine(int code, bool http11) {
    static const LineTable table;
    if (code >= 0 && code < 1000) return table.lines[static_cast<std::size_t>(code * 2 + http11)];
    thread_local std::string other;
    other = http11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    other += std::to_string(code);
    other += ' ';
    other += "status code " + std::to_string(code);
    other += "\r\n";
    return other;
}

}  // namespace staticd

/*
 * Turns a numeric HTTP status into its reason phrase and into the complete first line of a
 * response. Phrases come from a constant array searched from the front, and buildLine joins
 * version, digits and phrase into one string. statusLine does this once for codes 0 to 999 and
 * then answers by index, so only codes outside that range are formatted on each call. The views it
 * returns point into strings held here, not owned by the caller.
 */
#include "server/status_text.h"

#include <array>
#include <string>

namespace staticd {

namespace {

struct Phrase {
    int code;
    std::string_view text;
};

constexpr Phrase phrases[] = {
    // Informational.
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    // Success.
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
    // Redirection.
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    // Client errors.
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
    // Server errors.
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
    {511, "Network Authentication Required"}};

// "HTTP/1.1 404 Not Found\r\n"; codes below 100 are written with three
// digits.
std::string buildLine(int code, bool http11) {
    std::string digits = std::to_string(code);
    // Code 7 becomes "007". Negative codes skip the padding: "-5" would turn into "0-5", and for
    // "-100" the unsigned subtraction would wrap.
    if (code >= 0 && code < 100) digits.insert(0, 3 - digits.size(), '0');
    std::string_view phrase = statusText(code);
    std::string line = http11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    line += digits + ' ';
    // An empty phrase marks an unlisted code, so 299 gives "HTTP/1.1 299 status code 299".
    line += phrase.empty() ? "status code " + digits : std::string(phrase);
    return line + "\r\n";
}

}  // namespace

std::string_view statusText(int code) {
    for (const Phrase& p : phrases)
        if (p.code == code) return p.text;
    return {};
}

std::string_view statusLine(int code, bool http11) {
    // Every code 0..999 of both versions, built at the first answer, so a
    // process that answers none builds none.
    static const auto table = [] {
        std::array<std::string, 2000> lines;
        for (std::size_t i = 0; i < lines.size(); ++i)
            lines[i] = buildLine(static_cast<int>(i / 2), i % 2 == 1);
        return lines;
    }();
    // Must mirror the fill loop, where even slots hold HTTP/1.0 and odd ones HTTP/1.1: 404 with
    // http11 reads slot 809, built from 809 / 2 = 404 and remainder 1.
    if (code >= 0 && code < 1000) return table[static_cast<std::size_t>(code * 2 + http11)];
    // One string per thread, so threads need no lock, but the next out-of-range call on the same
    // thread overwrites the text an earlier view refers to.
    thread_local std::string other;
    return other = buildLine(code, http11);
}

}  // namespace staticd

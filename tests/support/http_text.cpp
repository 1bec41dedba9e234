/*
 * Builds request texts and masks the dates in response bytes, so that tests can compare whole
 * answers exactly. maskDates asks isHttpDateForm about the value of each Date line and puts a
 * short mark in place of a well-formed one; wireLength takes that masked text and adds back the
 * bytes the mark saved.
 */
#include "support/http_text.h"

namespace staticd::test {

std::string request(std::string_view method, std::string_view target,
                    std::string_view extraHeaders) {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" +
           std::string(extraHeaders) + "\r\n";
}

std::string get(std::string_view target, std::string_view extraHeaders) {
    return request("GET", target, extraHeaders);
}

bool isHttpDateForm(std::string_view v) {
    static constexpr std::string_view days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Must come first: the fixed offsets below, up to substr(25), rely on 29 bytes.
    if (v.size() != 29) return false;
    auto digits = [&](std::size_t pos, std::size_t n) {
        for (std::size_t i = pos; i < pos + n; ++i)
            if (v[i] < '0' || v[i] > '9') return false;
        return true;
    };
    bool day = false, month = false;
    for (auto d : days)
        day |= v.substr(0, 3) == d;
    for (auto m : months)
        month |= v.substr(8, 3) == m;
    // Checks the form alone, not the ranges: "Mon, 99 Feb 0000 99:99:99 GMT" passes.
    return day && month && v.substr(3, 2) == ", " && digits(5, 2) && v[7] == ' ' && v[11] == ' ' &&
           digits(12, 4) && v[16] == ' ' && digits(17, 2) && v[19] == ':' && digits(20, 2) &&
           v[22] == ':' && digits(23, 2) && v.substr(25) == " GMT";
}

std::string maskDates(std::string_view bytes) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t at = bytes.find("\r\nDate: ", pos);
        if (at == std::string_view::npos) break;
        std::size_t value = at + 8;
        out.append(bytes.substr(pos, value - pos));
        // Moves past the name even when the value is not masked, so the search advances and the
        // next append copies that value unchanged.
        pos = value;
        if (isHttpDateForm(bytes.substr(value, 29)) && bytes.substr(value + 29, 2) == "\r\n") {
            out += "<date>";
            pos = value + 29;
        }
    }
    out.append(bytes.substr(pos));
    return out;
}

std::size_t wireLength(std::string_view masked) {
    std::size_t n = masked.size();
    for (std::size_t at = masked.find("Date: <date>\r\n"); at != std::string_view::npos;
         at = masked.find("Date: <date>\r\n", at + 1))
        n += 29 - 6;
    return n;
}

}  // namespace staticd::test

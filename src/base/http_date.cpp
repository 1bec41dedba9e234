#include "base/http_date.h"

#include <array>
#include <cstring>
#include <ctime>

#include "base/text.h"

namespace staticd {

namespace {

constexpr std::array<std::string_view, 7> shortDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> longDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                      "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Civil {
    int64_t year;
    int month;  // 1..12
    int day;    // 1..31
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's method).
Civil civilFromDays(int64_t z) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (m <= 2), m, d};
}

int64_t daysFromCivil(int64_t y, int m, int d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Takes from the front of s the first of names that it begins with, in any
// ASCII letter case; returns its index, or -1.
template <std::size_t N>
int takeName(std::string_view& s, const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i) {
        if (s.size() >= names[i].size() && asciiEqualFold(s.substr(0, names[i].size()), names[i])) {
            s.remove_prefix(names[i].size());
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Takes min to max digits from the front of s (as many as there are).
bool takeDigits(std::string_view& s, std::size_t min, std::size_t max, int64_t& out) {
    std::size_t n = 0;
    out = 0;
    while (n < max && n < s.size() && s[n] >= '0' && s[n] <= '9')
        out = out * 10 + (s[n++] - '0');
    s.remove_prefix(n);
    return n >= min;
}

// Reads the whole of s against a layout in which %a, %A and %b are a short
// day, long day or month name, %d, %M and %S two digits (%S then drops a
// fraction of a second), %H one or two digits, %e the same after an optional
// space, %Y four digits, %y two (from 69 on in the 1900s), %Z a zone of three
// to five capitals, read as UTC; every other byte stands for itself. The day
// name is checked for form only.
std::optional<int64_t> parseLayout(std::string_view s, std::string_view layout) {
    int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    for (std::size_t i = 0; i < layout.size(); ++i) {
        if (layout[i] != '%') {
            if (s.empty() || s[0] != layout[i]) return std::nullopt;
            s.remove_prefix(1);
            continue;
        }
        bool ok = true;
        switch (layout[++i]) {
            case 'a':
                ok = takeName(s, shortDays) >= 0;
                break;
            case 'A':
                ok = takeName(s, longDays) >= 0;
                break;
            case 'b':
                month = takeName(s, months) + 1;
                ok = month > 0;
                break;
            case 'd':
                ok = takeDigits(s, 2, 2, day);
                break;
            case 'e':
                if (s.starts_with(' ')) s.remove_prefix(1);
                ok = takeDigits(s, 1, 2, day);
                break;
            case 'H':
                ok = takeDigits(s, 1, 2, hour);
                break;
            case 'M':
                ok = takeDigits(s, 2, 2, minute);
                break;
            case 'S':
                ok = takeDigits(s, 2, 2, second);
                // A fraction of a second is read and dropped.
                if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && s[1] >= '0' && s[1] <= '9') {
                    s.remove_prefix(1);
                    while (!s.empty() && s[0] >= '0' && s[0] <= '9')
                        s.remove_prefix(1);
                }
                break;
            case 'Y':
                ok = takeDigits(s, 4, 4, year);
                break;
            case 'y':
                ok = takeDigits(s, 2, 2, year);
                year += year >= 69 ? 1900 : 2000;
                break;
            case 'Z': {
                std::size_t n = 0;
                while (n < s.size() && s[n] >= 'A' && s[n] <= 'Z')
                    ++n;
                ok = n >= 3 && n <= 5;
                s.remove_prefix(n);
                break;
            }
        }
        if (!ok) return std::nullopt;
    }
    if (!s.empty() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    // A day past its month's end comes back from the calendar as another date.
    const int64_t days = daysFromCivil(year, static_cast<int>(month), static_cast<int>(day));
    const Civil date = civilFromDays(days);
    if (date.month != month || date.day != day) return std::nullopt;
    return days * 86400 + hour * 3600 + minute * 60 + second;
}

void putPair(char* p, int64_t v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

void formatHttpDate(int64_t t, char* out) {
    // Floored split of t; days * 86400 would overflow near the ends of the range.
    int64_t days = t / 86400;
    int64_t secs = t % 86400;
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    const Civil c = civilFromDays(days);
    // 1970-01-01 was a Thursday; a date line shows the year's last four digits.
    const int64_t year = ((c.year % 10000) + 10000) % 10000;
    std::memcpy(out, "Thu, 01 Jan 1970 00:00:00 GMT", httpDateLength);
    shortDays[((days % 7) + 11) % 7].copy(out, 3);
    putPair(out + 5, c.day);
    months[c.month - 1].copy(out + 8, 3);
    putPair(out + 12, year / 100);
    putPair(out + 14, year % 100);
    putPair(out + 17, secs / 3600);
    putPair(out + 20, secs / 60 % 60);
    putPair(out + 23, secs % 60);
}

std::string_view currentHttpDate() {
    thread_local HttpDateCache now;
    return now.format(static_cast<int64_t>(::time(nullptr)));
}

std::string formatHttpDate(int64_t t) {
    std::string s(httpDateLength, ' ');
    formatHttpDate(t, s.data());
    return s;
}

std::optional<int64_t> parseHttpDate(std::string_view text) {
    if (auto t = parseLayout(text, "%a, %d %b %Y %H:%M:%S GMT")) return t;
    if (auto t = parseLayout(text, "%A, %d-%b-%y %H:%M:%S %Z")) return t;
    return parseLayout(text, "%a %b %e %H:%M:%S %Y");
}

}  // namespace staticd

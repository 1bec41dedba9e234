#include "base/http_date.h"

#include <array>
#include <chrono>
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

namespace chrono = std::chrono;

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
    const chrono::year_month_day date{chrono::year(static_cast<int>(year)),
                                      chrono::month(static_cast<unsigned>(month)),
                                      chrono::day(static_cast<unsigned>(day))};
    if (!s.empty() || !date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    const int64_t days = chrono::sys_days(date).time_since_epoch().count();
    return days * 86400 + hour * 3600 + minute * 60 + second;
}

void putPair(char* p, int64_t v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

void formatHttpDate(int64_t t, char* out) {
    // The calendar, weekdays included, repeats every 400 years: the day is
    // found in the cycle that starts in 1970, and its year moved by as many
    // cycles as the day lies away. A date line shows the year's last four
    // digits, which 25 cycles bring back.
    constexpr int64_t cycleDays = 146097;
    // Floored split of t; days * 86400 would overflow near the ends of the range.
    int64_t days = t / 86400;
    int64_t secs = t % 86400;
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    const int64_t cycles = days / cycleDays - (days % cycleDays < 0);
    const chrono::sys_days inCycle{chrono::days(days - cycles * cycleDays)};
    const chrono::year_month_day date{inCycle};
    const int64_t year = (static_cast<int>(date.year()) + 400 * ((cycles % 25 + 25) % 25)) % 10000;
    std::memcpy(out, "Thu, 01 Jan 1970 00:00:00 GMT", httpDateLength);
    shortDays[chrono::weekday(inCycle).c_encoding()].copy(out, 3);
    putPair(out + 5, static_cast<unsigned>(date.day()));
    months[static_cast<unsigned>(date.month()) - 1].copy(out + 8, 3);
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

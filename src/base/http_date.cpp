#include "base/http_date.h"

#include <array>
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

bool isLeap(int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int daysIn(int month, int64_t year) {
    static constexpr int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeap(year) ? 29 : d[month - 1];
}

// A cursor over the value being parsed against one layout.
struct Scanner {
    std::string_view s;

    bool literal(std::string_view lit) {
        if (s.substr(0, lit.size()) != lit) return false;
        s.remove_prefix(lit.size());
        return true;
    }
    // Names match without regard to ASCII letter case; returns the index of
    // the first name that fits, or -1.
    template <std::size_t N>
    int name(const std::array<std::string_view, N>& names) {
        for (std::size_t i = 0; i < N; ++i) {
            if (s.size() >= names[i].size() &&
                asciiEqualFold(s.substr(0, names[i].size()), names[i])) {
                s.remove_prefix(names[i].size());
                return static_cast<int>(i);
            }
        }
        return -1;
    }
    // Exactly two digits when fixed, else one or two.
    bool number(int& out, bool fixed) {
        auto isDigit = [&](std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
        if (!isDigit(0)) return false;
        if (!isDigit(1)) {
            if (fixed) return false;
            out = s[0] - '0';
            s.remove_prefix(1);
            return true;
        }
        out = (s[0] - '0') * 10 + (s[1] - '0');
        s.remove_prefix(2);
        return true;
    }
    bool year4(int64_t& out) {
        if (s.size() < 4) return false;
        int v = 0;
        for (int i = 0; i < 4; ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            v = v * 10 + (s[i] - '0');
        }
        out = v;
        s.remove_prefix(4);
        return true;
    }
    // A fraction of a second after the seconds field is read and dropped.
    void fraction() {
        if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && s[1] >= '0' && s[1] <= '9') {
            s.remove_prefix(1);
            while (!s.empty() && s[0] >= '0' && s[0] <= '9')
                s.remove_prefix(1);
        }
    }
    // A zone abbreviation of the obsolete form: three to five upper-case
    // letters. Every zone is read as UTC.
    bool zone() {
        std::size_t n = 0;
        while (n < s.size() && s[n] >= 'A' && s[n] <= 'Z')
            ++n;
        if (n < 3 || n > 5) return false;
        s.remove_prefix(n);
        return true;
    }
};

std::optional<int64_t> finish(int64_t year, int month, int day, int hour, int minute, int second) {
    if (month < 1 || month > 12) return std::nullopt;
    if (day < 1 || day > daysIn(month, year)) return std::nullopt;
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    return daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

std::optional<int64_t> parseFixdate(std::string_view v) {
    Scanner sc{v};
    int day, hour, minute, second;
    int64_t year;
    if (sc.name(shortDays) < 0 || !sc.literal(", ") || !sc.number(day, true) || !sc.literal(" "))
        return std::nullopt;
    int month = sc.name(months) + 1;
    if (month == 0 || !sc.literal(" ") || !sc.year4(year) || !sc.literal(" ") ||
        !sc.number(hour, false) || !sc.literal(":") || !sc.number(minute, true) ||
        !sc.literal(":") || !sc.number(second, true))
        return std::nullopt;
    sc.fraction();
    if (!sc.literal(" GMT") || !sc.s.empty()) return std::nullopt;
    return finish(year, month, day, hour, minute, second);
}

std::optional<int64_t> parseRfc850(std::string_view v) {
    Scanner sc{v};
    int day, yy, hour, minute, second;
    if (sc.name(longDays) < 0 || !sc.literal(", ") || !sc.number(day, true) || !sc.literal("-"))
        return std::nullopt;
    int month = sc.name(months) + 1;
    if (month == 0 || !sc.literal("-") || !sc.number(yy, true) || !sc.literal(" ") ||
        !sc.number(hour, false) || !sc.literal(":") || !sc.number(minute, true) ||
        !sc.literal(":") || !sc.number(second, true))
        return std::nullopt;
    sc.fraction();
    if (!sc.literal(" ") || !sc.zone() || !sc.s.empty()) return std::nullopt;
    int64_t year = yy >= 69 ? 1900 + yy : 2000 + yy;
    return finish(year, month, day, hour, minute, second);
}

std::optional<int64_t> parseAsctime(std::string_view v) {
    Scanner sc{v};
    int day, hour, minute, second;
    int64_t year;
    if (sc.name(shortDays) < 0 || !sc.literal(" ")) return std::nullopt;
    int month = sc.name(months) + 1;
    if (month == 0 || !sc.literal(" ")) return std::nullopt;
    sc.literal(" ");  // a day below 10 is padded with a space
    if (!sc.number(day, false) || !sc.literal(" ") || !sc.number(hour, false) || !sc.literal(":") ||
        !sc.number(minute, true) || !sc.literal(":") || !sc.number(second, true))
        return std::nullopt;
    sc.fraction();
    if (!sc.literal(" ") || !sc.year4(year) || !sc.s.empty()) return std::nullopt;
    return finish(year, month, day, hour, minute, second);
}

}  // namespace

namespace {

// "00" to "99", two bytes each.
constexpr std::array<char, 200> digitPairs = [] {
    std::array<char, 200> t{};
    for (int i = 0; i < 100; ++i) {
        t[2 * i] = static_cast<char>('0' + i / 10);
        t[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return t;
}();

void putPair(char* p, uint32_t v) {
    p[0] = digitPairs[2 * v];
    p[1] = digitPairs[2 * v + 1];
}

// What a date line shows of a day: the year only as its last four digits.
struct DateFields {
    uint32_t weekday;  // 0 is Sunday
    uint32_t day;
    uint32_t month;
    uint32_t year;
};

DateFields dateFields(int64_t days) {
    const Civil c = civilFromDays(days);
    // 1970-01-01 was a Thursday.
    return {static_cast<uint32_t>(((days % 7) + 11) % 7), static_cast<uint32_t>(c.day),
            static_cast<uint32_t>(c.month),
            static_cast<uint32_t>(((c.year % 10000) + 10000) % 10000)};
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
    const DateFields f = dateFields(days);
    std::string_view dn = shortDays[f.weekday], mn = months[f.month - 1];
    out[0] = dn[0], out[1] = dn[1], out[2] = dn[2], out[3] = ',', out[4] = ' ';
    putPair(out + 5, f.day);
    out[7] = ' ';
    out[8] = mn[0], out[9] = mn[1], out[10] = mn[2], out[11] = ' ';
    putPair(out + 12, f.year / 100);
    putPair(out + 14, f.year % 100);
    out[16] = ' ';
    const auto daySecs = static_cast<uint32_t>(secs);
    putPair(out + 17, daySecs / 3600);
    out[19] = ':';
    putPair(out + 20, daySecs / 60 % 60);
    out[22] = ':';
    putPair(out + 23, daySecs % 60);
    out[25] = ' ', out[26] = 'G', out[27] = 'M', out[28] = 'T';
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
    if (auto t = parseFixdate(text)) return t;
    if (auto t = parseRfc850(text)) return t;
    return parseAsctime(text);
}

}  // namespace staticd

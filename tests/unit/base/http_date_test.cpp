/*
 * Checks conversion between seconds since 1970 (UTC) and HTTP date text, in both directions.
 * Formatting is tested through the function that returns a string, the one that fills a caller's
 * buffer, and a cache object that is asked for changing seconds. Parsing is tested with lists of
 * accepted and rejected text, then tied to formatting by a round trip from year 1 to year 9999.
 * The tests share no state, and the tables carry fixed expected values, so an error made alike in
 * both directions still shows.
 */
#include "base/http_date.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace staticd {
namespace {

TEST(FormatHttpDate, Values) {
    struct Case {
        int64_t t;
        std::string want;
    };
    // The table holds both ends of the four-digit year range, two leap days, and times before
    // 1970, where a division rounding toward zero would give the wrong day: -1 must fall on 31
    // December 1969, not on 1 January 1970.
    const Case cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
        {-31536000, "Wed, 01 Jan 1969 00:00:00 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {1700000000, "Tue, 14 Nov 2023 22:13:20 GMT"},
        {1709208000, "Thu, 29 Feb 2024 12:00:00 GMT"},
        {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
        {-62135596800, "Mon, 01 Jan 0001 00:00:00 GMT"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatHttpDate(c.t), c.want) << c.t;
        // The buffer is one byte longer than the text, and that byte is set beforehand. If the
        // call added a terminating zero, or anything else after the 29 bytes, the mark would be
        // gone.
        char buf[httpDateLength + 1];
        buf[httpDateLength] = '!';
        formatHttpDate(c.t, buf);
        // The length is passed explicitly because no terminating zero follows the text in the
        // buffer.
        EXPECT_EQ(std::string(buf, httpDateLength), c.want);
        EXPECT_EQ(buf[httpDateLength], '!') << "wrote past 29 bytes";
    }
}

// Repeated and alternating values each give their own text.
TEST(FormatHttpDate, RepeatedAndAlternatingValues) {
    // The second round asks for 0 right after 784111777, so a result remembered from the previous
    // call would show up as the wrong text in either direction.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
        EXPECT_EQ(formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
        EXPECT_EQ(formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
        EXPECT_EQ(formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    }
}

// The cache starts out holding second 0 and gives every second its own text.
TEST(HttpDateCache, GivesEachSecondItsOwnText) {
    HttpDateCache cache;
    // In the first round second 0 is answered from the starting state. In the second round it
    // comes after -1, so the cache has to build that text anew. The repeated 784111777 covers the
    // case where the second has not changed.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(cache.format(0), "Thu, 01 Jan 1970 00:00:00 GMT");
        EXPECT_EQ(cache.format(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
        EXPECT_EQ(cache.format(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
        EXPECT_EQ(cache.format(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
    }
}

TEST(FormatHttpDate, AlwaysTwentyNineBytesOfTheSameShape) {
    // These are the two ends of the integer type and the seconds just outside the years 1 to 9999:
    // -62135596801 is one second before year 1 begins, and 253402300800 is one second after year
    // 9999 ends. Only the shape is checked here, not which date such a value gives.
    const int64_t values[] = {std::numeric_limits<int64_t>::min(),
                              std::numeric_limits<int64_t>::min() + 1, -62135596801, 253402300800,
                              std::numeric_limits<int64_t>::max()};
    for (int64_t t : values) {
        std::string s = formatHttpDate(t);
        // This has to stop the test on failure, since substr(25) throws on a string shorter than
        // 25 bytes and the indexing below relies on the length too.
        ASSERT_EQ(s.size(), httpDateLength) << t;
        // The offsets follow from the fixed layout: day name 0 to 2, comma and blank 3 and 4, day
        // 5 and 6, month 8 to 10, year 12 to 15, time 17 to 24 with colons at 19 and 22, and the
        // zone from 25.
        EXPECT_EQ(s.substr(3, 2), ", ") << s;
        EXPECT_EQ(s.substr(25), " GMT") << s;
        EXPECT_EQ(s[19], ':') << s;
        EXPECT_EQ(s[22], ':') << s;
    }
}

TEST(ParseHttpDate, AcceptedForms) {
    struct Case {
        std::string in;
        int64_t want;
    };
    // Three layouts are accepted: the one the formatter writes, an older one with a full day name
    // and a two-digit year, and one with the year last and no zone. The last takes a one-digit day
    // after one blank or two. Its two-digit day is checked with 16 November, ten days of 86400
    // seconds after the 6th.
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Sun Nov 6 08:49:37 1994", 784111777},
        {"Wed Nov 16 08:49:37 1994", 784111777 + 10 * 86400},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
        {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
        {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
        // The day name is checked for form only.
        {"Mon, 06 Nov 1994 08:49:37 GMT", 784111777},
        // A fraction of a second is dropped.
        {"Sun, 06 Nov 1994 08:49:37.999 GMT", 784111777},
        {"Sun, 06 Nov 1994 8:49:37 GMT", 784111777},
        // Two-digit years: 69 to 99 are 19xx, 00 to 68 are 20xx.
        {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
        {"Wednesday, 01-Jan-69 00:00:00 GMT", -31536000},
        {"Monday, 31-Dec-68 23:59:59 GMT", 3124223999},
        // Any zone abbreviation of the obsolete form is read as UTC.
        {"Sunday, 06-Nov-94 08:49:37 PST", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 UTC", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 CEST", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 AWDT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 ABCDE", 784111777},
    };
    for (const auto& c : cases) {
        auto t = parseHttpDate(c.in);
        // Stops before the value is read, as an empty optional must not be dereferenced.
        ASSERT_TRUE(t.has_value()) << c.in;
        EXPECT_EQ(*t, c.want) << c.in;
    }
}

TEST(ParseHttpDate, RejectedNearMisses) {
    // The entries are near copies of accepted text, so that a rejection can be traced to a small
    // change: a missing or extra blank, a wrong digit count, a field out of range, or parts of two
    // layouts mixed. The 1900 entry needs the century rule, as 1900 divides by 4 but is no leap
    // year.
    const std::string cases[] = {
        "",
        "784111777",
        "Sun, 06 Nov 1994 08:49:37 UTC",  // the first form's zone is GMT only
        "Sun, 06 Nov 1994 08:49:37 PST",
        "Sun, 06 Nov 1994 08:49:37 gmt",
        "Sun, 06 Nov 1994 08:49:37",
        "Sun, 06 Nov 1994 08:49:37 GMT ",  // extra text
        "Sun, 06 Nov 1994 08:49:37 GMTx",
        " Sun, 06 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 08:49:37 GMT\r\n",
        "Sun,  06 Nov 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 08:49:37. GMT",
        "Sun, 6 Nov 1994 08:49:37 GMT",  // the first form has a two-digit day
        "Sun, 06 Nov 94 08:49:37 GMT",
        "Sun, 06 Nov 19944 08:49:37 GMT",
        "Sun, 06 Foo 1994 08:49:37 GMT",
        "Sun, 06 November 1994 08:49:37 GMT",
        "Sun 06 Nov 1994 08:49:37 GMT",
        "Xyz, 06 Nov 1994 08:49:37 GMT",
        "Sun, 00 Nov 1994 08:49:37 GMT",  // day out of range
        "Sun, 32 Oct 1994 08:49:37 GMT",
        "Sun, 31 Nov 1994 08:49:37 GMT",
        "Sun, 29 Feb 1900 00:00:00 GMT",
        "Sun, 29 Feb 1995 00:00:00 GMT",
        "Sun, 06 Nov 1994 24:00:00 GMT",
        "Sun, 06 Nov 1994 08:60:00 GMT",
        "Sun, 06 Nov 1994 08:49:60 GMT",
        "Sun, 06 Nov 1994 08:49 GMT",
        "Sun, 06 Nov 1994 08:4:37 GMT",
        "Sun, 06 Nov 1994 108:49:37 GMT",
        "Sunday, 06-Nov-1994 08:49:37 GMT",
        "Sunday, 06-Nov-94 08:49:37",
        "Sunday, 06-Nov-94 08:49:37 gmt",
        "Sunday, 06-Nov-94 08:49:37 GMT extra",
        "Sunday, 06-Nov-94 08:49:37 ET",
        "Sunday, 06-Nov-94 08:49:37 ABCDEF",
        "Sunday, 06-Nov-94 08:49:37 +0100",
        "Sunday, 6-Nov-94 08:49:37 GMT",
        "Sunday, 31-Apr-94 08:49:37 GMT",
        "Sun, 06-Nov-94 08:49:37 GMT",
        "Sun Nov  6 08:49:37 1994 GMT",
        "Sun Nov  6 08:49:37 94",
        "Sun Nov 32 08:49:37 1994",
        "Sun Nov  0 08:49:37 1994",
        "Sun Nov   6 08:49:37 1994",
        "Sun Nov  6 08:49:37  1994",
        "Sunday Nov  6 08:49:37 1994",
    };
    for (const auto& c : cases)
        EXPECT_FALSE(parseHttpDate(c).has_value()) << '"' << c << '"';
}

TEST(ParseHttpDate, RoundTripsFormattedTimes) {
    // Every few days and odd seconds from year 1 to year 9999.
    for (int64_t t = -62135596800; t <= 253402300799; t += 86400 * 37 + 3607) {
        // A step is 37 days, 1 hour and 7 seconds, so the time of day moves along with the date
        // and about 98,600 times are tried. The checks stop at the first failure to avoid a
        // message for each one.
        auto back = parseHttpDate(formatHttpDate(t));
        ASSERT_TRUE(back.has_value()) << formatHttpDate(t);
        ASSERT_EQ(*back, t) << formatHttpDate(t);
    }
}

}  // namespace
}  // namespace staticd

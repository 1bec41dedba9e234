/*
 * Checks how the conditional request fields are collected from the headers and then evaluated
 * against a file's entity tag and modification time. Each evaluation gives true, false or absent,
 * where absent means that the field has no say in the request. Tags, dates and If-Range, which
 * takes either, have their own tables. The last test covers the response side, where Last-Modified
 * is left alone for the file times that the date conditions also ignore.
 */
#include "handlers/preconditions.h"

#include <gtest/gtest.h>

#include <string>

#include "base/http_date.h"

namespace staticd {
namespace {

using enum ConditionResult;

// Each row is run through both fields. Their results are not simply opposites: If-Match compares
// strongly and If-None-Match weakly, so W/"v1" against "v1" is false for both.
struct TagCase {
    std::string_view header;
    std::string_view etag;
    ConditionResult ifMatch;
    ConditionResult ifNoneMatch;
};

TEST(EntityTagConditions, IfMatchAndIfNoneMatch) {
    // An empty header is absent, whereas one with separators alone, " , ", is present and matches
    // nothing. A star matches even when the file has no tag, and also counts after other tags in a
    // list. Empty list elements are skipped.
    const TagCase cases[] = {
        {"", "\"v1\"", conditionAbsent, conditionAbsent},
        {"*", "", conditionTrue, conditionFalse},
        {"*", "\"v1\"", conditionTrue, conditionFalse},
        {"\"v1\"", "\"v1\"", conditionTrue, conditionFalse},
        {"\"v2\"", "\"v1\"", conditionFalse, conditionTrue},
        {"W/\"v1\"", "\"v1\"", conditionFalse, conditionFalse},
        {"\"v1\"", "W/\"v1\"", conditionFalse, conditionFalse},
        {"\"v1\"", "", conditionFalse, conditionTrue},
        // An unquoted Etag can never be matched.
        {"v1", "v1", conditionFalse, conditionTrue},
        {"\"a\", \"v1\"", "\"v1\"", conditionTrue, conditionFalse},
        {"\"a\",\"v1\",", "\"v1\"", conditionTrue, conditionFalse},
        {"\"a\",,\"v1\"", "\"v1\"", conditionTrue, conditionFalse},
        {", ,\"v1\"", "\"v1\"", conditionTrue, conditionFalse},
        {"\"a\", *", "\"v1\"", conditionTrue, conditionFalse},
        {"\"a\",", "\"v1\"", conditionFalse, conditionTrue},
        {" , ", "\"v1\"", conditionFalse, conditionTrue},
        // The walk stops at the first thing that is not a tag.
        {"bogus, \"v1\"", "\"v1\"", conditionFalse, conditionTrue},
        {"\"a\" junk \"v1\"", "\"v1\"", conditionFalse, conditionTrue},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(evaluateIfMatch(c.header, c.etag), c.ifMatch) << c.header << " vs " << c.etag;
        EXPECT_EQ(evaluateIfNoneMatch(c.header, c.etag), c.ifNoneMatch)
            << c.header << " vs " << c.etag;
    }
}

TEST(RequestConditions, EachFieldsFirstValueUnderItsCanonicalName) {
    // The names come in mixed case to show that lookup ignores case. If-None-Match is added twice
    // and the first value must win. "If-Ranges" differs from a real field by one letter and must
    // not be picked up.
    RequestHeaders h;
    h.add("if-none-match", "\"a\"");
    h.add("If-None-Match", "\"v1\"");
    h.add("IF-MATCH", "*");
    h.add("If-Modified-Since", "m");
    h.add("If-Unmodified-Since", "u");
    h.add("If-Range", "r");
    h.add("range", "bytes=0-1");
    h.add("If-Ranges", "not a condition");
    h.add("Host", "example.com");
    const RequestConditions c = readConditions(h);
    EXPECT_EQ(c.ifNoneMatch, "\"a\"");
    EXPECT_EQ(c.ifMatch, "*");
    EXPECT_EQ(c.ifModifiedSince, "m");
    EXPECT_EQ(c.ifUnmodifiedSince, "u");
    EXPECT_EQ(c.ifRange, "r");
    EXPECT_EQ(c.range, "bytes=0-1");
    // A missing field reads as empty text, the same as a field sent empty, so only the any flag
    // can tell the two apart.
    EXPECT_EQ(readConditions(RequestHeaders()).range, "");
}

// A request found to carry none of the fields is not evaluated further, so
// each of them alone, even empty, must be seen.
TEST(RequestConditions, AnyIsSetByEachFieldAlone) {
    for (std::string_view name : {"If-Match", "If-None-Match", "If-Modified-Since",
                                  "If-Unmodified-Since", "If-Range", "Range"}) {
        // A fresh set for each name, so that no earlier field can have set the flag.
        RequestHeaders h;
        h.add("Host", "example.com");
        h.add(name, "");
        EXPECT_TRUE(readConditions(h).any) << name;
    }
    RequestHeaders other;
    other.add("If-Ranges", "x");
    other.add("Ranges", "bytes=0-1");
    EXPECT_FALSE(readConditions(other).any);
    EXPECT_FALSE(readConditions(RequestHeaders()).any);
}

constexpr int64_t someTime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

// Holds the header as an owned string because most dates are formatted at run time. The time is in
// seconds and nanoseconds.
struct DateCase {
    std::string header;
    FileTime mtime;
    ConditionResult ifUnmodifiedSince;
    ConditionResult ifModifiedSince;  // for GET
};

TEST(DateConditions, IfUnmodifiedSinceAndIfModifiedSince) {
    const std::string same = formatHttpDate(someTime);
    // All three HTTP date forms are accepted. Text that does not parse makes the condition absent
    // rather than false, and one leading space is enough for that. A file counts as undated at
    // exactly {0, 0} or at the first second of year 1; {0, 1} is dated, so the nanoseconds must be
    // part of that check.
    const DateCase cases[] = {
        {same, {someTime, 0}, conditionTrue, conditionFalse},
        // The fraction of a second does not make the file newer.
        {same, {someTime, 999999999}, conditionTrue, conditionFalse},
        {formatHttpDate(someTime - 1), {someTime, 0}, conditionFalse, conditionTrue},
        {formatHttpDate(someTime + 1), {someTime, 5}, conditionTrue, conditionFalse},
        {"Sunday, 06-Nov-94 08:49:37 GMT", {someTime, 0}, conditionTrue, conditionFalse},
        {"Sun Nov  6 08:49:37 1994", {someTime, 0}, conditionTrue, conditionFalse},
        {"Sun Nov  6 08:49:36 1994", {someTime, 0}, conditionFalse, conditionTrue},
        {"", {someTime, 0}, conditionAbsent, conditionAbsent},
        {"yesterday", {someTime, 0}, conditionAbsent, conditionAbsent},
        {" " + same, {someTime, 0}, conditionAbsent, conditionAbsent},
        // An epoch file is undated: the date conditions do not apply to it.
        {formatHttpDate(0), {0, 0}, conditionAbsent, conditionAbsent},
        {formatHttpDate(0), {0, 1}, conditionTrue, conditionFalse},
        {same, {-62135596800, 0}, conditionAbsent, conditionAbsent},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(evaluateIfUnmodifiedSince(c.header, c.mtime), c.ifUnmodifiedSince) << c.header;
        // HEAD is held to the result given for GET.
        for (std::string_view method : {"GET", "HEAD"})
            EXPECT_EQ(evaluateIfModifiedSince(method, c.header, c.mtime), c.ifModifiedSince)
                << method << " " << c.header;
    }
}

TEST(DateConditions, IfModifiedSinceOnlyForGetAndHead) {
    // Lower-case "get" belongs here because method names are case-sensitive.
    for (std::string_view method : {"POST", "PUT", "get", "OPTIONS"})
        EXPECT_EQ(evaluateIfModifiedSince(method, formatHttpDate(someTime), {someTime, 0}),
                  conditionAbsent)
            << method;
}

struct IfRangeCase {
    std::string_view method;
    std::string header;
    std::string_view etag;
    FileTime mtime;
    ConditionResult want;
};

TEST(IfRange, TagsAndDates) {
    const std::string same = formatHttpDate(someTime);
    // If-Range applies to GET alone, so even HEAD makes it absent. Tags compare strongly, which is
    // why two equal weak tags give false. Dates must be equal to the second: one second later is
    // refused here, though If-Unmodified-Since accepts it. Unlike the other date fields, text that
    // is neither tag nor date gives false, not absent.
    const IfRangeCase cases[] = {
        {"GET", "", "\"v1\"", {someTime, 0}, conditionAbsent},
        {"HEAD", "\"v2\"", "\"v1\"", {someTime, 0}, conditionAbsent},
        {"POST", "\"v2\"", "\"v1\"", {someTime, 0}, conditionAbsent},
        {"GET", "\"v1\"", "\"v1\"", {someTime, 0}, conditionTrue},
        {"GET", "W/\"v1\"", "W/\"v1\"", {someTime, 0}, conditionFalse},
        {"GET", "\"v1\"", "", {someTime, 0}, conditionFalse},
        {"GET", same, "", {someTime, 0}, conditionTrue},
        {"GET", same, "", {someTime, 999999999}, conditionTrue},
        {"GET", formatHttpDate(someTime + 1), "", {someTime, 0}, conditionFalse},
        {"GET", formatHttpDate(someTime - 1), "", {someTime, 0}, conditionFalse},
        {"GET", "not a date", "", {someTime, 0}, conditionFalse},
        // The epoch is a real time here; only the zero time is refused.
        {"GET", formatHttpDate(0), "", {0, 0}, conditionTrue},
        {"GET", "Mon, 01 Jan 0001 00:00:00 GMT", "", {-62135596800, 0}, conditionFalse},
    };
    for (const auto& c : cases)
        EXPECT_EQ(evaluateIfRange(c.method, c.header, c.etag, c.mtime), c.want)
            << c.method << " " << c.header;
}

TEST(LastModified, SetUnlessUndated) {
    ResponseHeaders h;
    // The 123 nanoseconds are dropped, as the header has whole seconds.
    setLastModifiedHeader(h, {someTime, 123});
    EXPECT_EQ(h.get("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");

    ResponseHeaders added;
    added.set("Last-Modified", "configured");
    // Both undated times must leave the header that is already there untouched.
    setLastModifiedHeader(added, {0, 0});
    setLastModifiedHeader(added, {-62135596800, 0});
    EXPECT_EQ(added.get("Last-Modified"), "configured");
    // One nanosecond past the epoch is enough to count as dated, so the value is now replaced,
    // although the text shows the epoch itself.
    setLastModifiedHeader(added, {0, 1});
    EXPECT_EQ(added.get("Last-Modified"), "Thu, 01 Jan 1970 00:00:00 GMT");
}

}  // namespace
}  // namespace staticd

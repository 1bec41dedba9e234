#include "handlers/preconditions.h"

#include "base/http_date.h"
#include "base/text.h"
#include "handlers/entity_tag.h"
#include "server/http_request.h"
#include "server/response_writer.h"

namespace staticd {

namespace {

bool isGetOrHead(std::string_view method) {
    return method == "GET" || method == "HEAD";
}

// The list walk shared by If-Match and If-None-Match: whether "*" or a tag
// accepted by match occurs before the list ends or stops parsing. nullopt
// when the header is absent or empty.
template <class Match>
std::optional<bool> listMatches(std::string_view value, Match match) {
    if (value.empty()) return std::nullopt;
    while (true) {
        value = trim(value);
        if (value.empty()) return false;
        if (value[0] == ',') {
            value.remove_prefix(1);
            continue;
        }
        if (value[0] == '*') return true;
        auto scanned = scanEntityTag(value);
        if (!scanned) return false;
        if (match(scanned->tag)) return true;
        value = scanned->rest;
    }
}

// Whether the modification time, truncated to whole seconds, is not later
// than the header's date; nullopt when the header does not apply.
std::optional<bool> notLaterThanHeader(std::string_view value, FileTime modificationTime) {
    if (value.empty() || modificationTime.undated()) return std::nullopt;
    auto date = parseHttpDate(value);
    if (!date) return std::nullopt;
    return modificationTime.sec <= *date;
}

// Absent when the header does not apply; otherwise whether it holds, which
// is when its test came out as holdsWhen.
ConditionResult condition(std::optional<bool> test, bool holdsWhen) {
    if (!test) return ConditionResult::conditionAbsent;
    return *test == holdsWhen ? ConditionResult::conditionTrue : ConditionResult::conditionFalse;
}

}  // namespace

RequestConditions readConditions(const RequestHeaders& request) {
    RequestConditions c;
    request.forEach([&](std::string_view name, std::string_view value) {
        std::string_view* slot = nullptr;
        if (name == "Range") {
            slot = &c.range;
        } else if (name.starts_with("If-")) {
            name.remove_prefix(3);
            if (name == "Match")
                slot = &c.ifMatch;
            else if (name == "None-Match")
                slot = &c.ifNoneMatch;
            else if (name == "Modified-Since")
                slot = &c.ifModifiedSince;
            else if (name == "Unmodified-Since")
                slot = &c.ifUnmodifiedSince;
            else if (name == "Range")
                slot = &c.ifRange;
        }
        if (slot == nullptr) return;
        c.any = true;
        // The first value of a name counts; a value of the map is never null.
        if (slot->data() == nullptr) *slot = value;
    });
    return c;
}

ConditionResult evaluateIfMatch(std::string_view value, std::string_view etag) {
    return condition(
        listMatches(value, [&](std::string_view tag) { return strongTagMatch(tag, etag); }), true);
}

ConditionResult evaluateIfNoneMatch(std::string_view value, std::string_view etag) {
    return condition(
        listMatches(value, [&](std::string_view tag) { return weakTagMatch(tag, etag); }), false);
}

ConditionResult evaluateIfUnmodifiedSince(std::string_view value, FileTime modificationTime) {
    return condition(notLaterThanHeader(value, modificationTime), true);
}

ConditionResult evaluateIfModifiedSince(std::string_view method, std::string_view value,
                                        FileTime modificationTime) {
    if (!isGetOrHead(method)) return ConditionResult::conditionAbsent;
    return condition(notLaterThanHeader(value, modificationTime), false);
}

ConditionResult evaluateIfRange(std::string_view method, std::string_view value,
                                std::string_view etag, FileTime modificationTime) {
    if (method != "GET" || value.empty()) return ConditionResult::conditionAbsent;
    if (auto scanned = scanEntityTag(value))
        return condition(strongTagMatch(scanned->tag, etag), true);
    // Only the zero time is refused here: an epoch file still matches an
    // epoch date.
    if (modificationTime.zero()) return ConditionResult::conditionFalse;
    auto date = parseHttpDate(value);
    return condition(date && *date == modificationTime.sec, true);
}

void setLastModifiedHeader(ResponseHeaders& headers, FileTime modificationTime) {
    if (modificationTime.undated()) return;
    thread_local HttpDateCache fileTimes;
    headers.set("Last-Modified", fileTimes.format(modificationTime.sec));
}

void answerNotModified(ResponseWriter& w) {
    ResponseHeaders& h = w.headers();
    h.del("Content-Type");
    h.del("Content-Length");
    if (!h.get("Etag").empty()) h.del("Last-Modified");
    w.writeStatus(304);
}

PreconditionOutcome evaluatePreconditions(ResponseWriter& w, const HttpRequest& r,
                                          FileTime modificationTime) {
    constexpr PreconditionOutcome answered{true, {}};
    const RequestConditions c = readConditions(r.headers);
    // Every condition is absent and no range asked for.
    if (!c.any) return {};
    // Only the tag conditions read the response's Etag.
    const std::string_view etag = c.ifMatch.empty() && c.ifNoneMatch.empty() && c.ifRange.empty()
                                      ? std::string_view()
                                      : w.headers().get("Etag");
    ConditionResult result = evaluateIfMatch(c.ifMatch, etag);
    if (result == ConditionResult::conditionAbsent)
        result = evaluateIfUnmodifiedSince(c.ifUnmodifiedSince, modificationTime);
    if (result == ConditionResult::conditionFalse) {
        w.writeStatus(412);
        return answered;
    }

    // If-None-Match decides when present; If-Modified-Since only without it.
    const ConditionResult noneMatch = evaluateIfNoneMatch(c.ifNoneMatch, etag);
    if (noneMatch == ConditionResult::conditionFalse && !isGetOrHead(r.method)) {
        w.writeStatus(412);
        return answered;
    }
    if (noneMatch == ConditionResult::conditionFalse ||
        (noneMatch == ConditionResult::conditionAbsent &&
         evaluateIfModifiedSince(r.method, c.ifModifiedSince, modificationTime) ==
             ConditionResult::conditionFalse)) {
        answerNotModified(w);
        return answered;
    }

    std::string_view rangeText = c.range;
    if (!rangeText.empty() && evaluateIfRange(r.method, c.ifRange, etag, modificationTime) ==
                                  ConditionResult::conditionFalse)
        rangeText = {};
    return {false, rangeText};
}

}  // namespace staticd

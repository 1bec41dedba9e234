#include "handlers/preconditions.h"

#include "base/http_date.h"
#include "base/text.h"
#include "handlers/entity_tag.h"
#include "server/http_request.h"
#include "server/response_writer.h"

namespace staticd {

namespace {

// Seconds from 0001-01-01T00:00:00Z to the Unix epoch.
constexpr int64_t zeroTimeSeconds = -62135596800;

bool isZeroTime(FileTime t) {
    return t.sec == zeroTimeSeconds && t.nsec == 0;
}

bool isGetOrHead(const HttpRequest& r) {
    return r.method == "GET" || r.method == "HEAD";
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
    if (value.empty() || isUndatedTime(modificationTime)) return std::nullopt;
    auto date = parseHttpDate(value);
    if (!date) return std::nullopt;
    return modificationTime.sec <= *date;
}

}  // namespace

bool isUndatedTime(FileTime t) {
    return t.undated() || isZeroTime(t);
}

ConditionResult evaluateIfMatch(const RequestHeaders& request, std::string_view etag) {
    auto matched = listMatches(request.get("If-Match"),
                               [&](std::string_view tag) { return strongTagMatch(tag, etag); });
    if (!matched) return ConditionResult::conditionAbsent;
    return *matched ? ConditionResult::conditionTrue : ConditionResult::conditionFalse;
}

ConditionResult evaluateIfNoneMatch(const RequestHeaders& request, std::string_view etag) {
    auto matched = listMatches(request.get("If-None-Match"),
                               [&](std::string_view tag) { return weakTagMatch(tag, etag); });
    if (!matched) return ConditionResult::conditionAbsent;
    return *matched ? ConditionResult::conditionFalse : ConditionResult::conditionTrue;
}

ConditionResult evaluateIfUnmodifiedSince(const RequestHeaders& request,
                                          FileTime modificationTime) {
    auto unmodified = notLaterThanHeader(request.get("If-Unmodified-Since"), modificationTime);
    if (!unmodified) return ConditionResult::conditionAbsent;
    return *unmodified ? ConditionResult::conditionTrue : ConditionResult::conditionFalse;
}

ConditionResult evaluateIfModifiedSince(const HttpRequest& r, FileTime modificationTime) {
    if (!isGetOrHead(r)) return ConditionResult::conditionAbsent;
    auto unmodified = notLaterThanHeader(r.headers.get("If-Modified-Since"), modificationTime);
    if (!unmodified) return ConditionResult::conditionAbsent;
    return *unmodified ? ConditionResult::conditionFalse : ConditionResult::conditionTrue;
}

ConditionResult evaluateIfRange(const HttpRequest& r, std::string_view etag,
                                FileTime modificationTime) {
    if (r.method != "GET") return ConditionResult::conditionAbsent;
    const std::string_view value = r.headers.get("If-Range");
    if (value.empty()) return ConditionResult::conditionAbsent;
    auto toResult = [](bool b) {
        return b ? ConditionResult::conditionTrue : ConditionResult::conditionFalse;
    };
    if (auto scanned = scanEntityTag(value)) return toResult(strongTagMatch(scanned->tag, etag));
    // Only the zero time is refused here: an epoch file still matches an
    // epoch date.
    if (isZeroTime(modificationTime)) return ConditionResult::conditionFalse;
    auto date = parseHttpDate(value);
    return toResult(date && *date == modificationTime.sec);
}

void setLastModifiedHeader(ResponseHeaders& headers, FileTime modificationTime) {
    if (isUndatedTime(modificationTime)) return;
    char date[httpDateLength];
    formatHttpDate(modificationTime.sec, date);
    headers.set("Last-Modified", std::string_view(date, httpDateLength));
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
    const std::string_view etag = w.headers().get("Etag");
    ConditionResult result = evaluateIfMatch(r.headers, etag);
    if (result == ConditionResult::conditionAbsent)
        result = evaluateIfUnmodifiedSince(r.headers, modificationTime);
    if (result == ConditionResult::conditionFalse) {
        w.writeStatus(412);
        return answered;
    }

    switch (evaluateIfNoneMatch(r.headers, etag)) {
        case ConditionResult::conditionFalse:
            if (isGetOrHead(r)) {
                answerNotModified(w);
            } else {
                w.writeStatus(412);
            }
            return answered;
        case ConditionResult::conditionAbsent:
            if (evaluateIfModifiedSince(r, modificationTime) == ConditionResult::conditionFalse) {
                answerNotModified(w);
                return answered;
            }
            break;
        case ConditionResult::conditionTrue:
            break;
    }

    std::string_view rangeText = r.headers.get("Range");
    if (!rangeText.empty() &&
        evaluateIfRange(r, etag, modificationTime) == ConditionResult::conditionFalse)
        rangeText = {};
    return {false, rangeText};
}

}  // namespace staticd

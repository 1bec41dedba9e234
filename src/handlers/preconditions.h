#pragma once

#include <string_view>

#include "base/header_map.h"
#include "handlers/file_time.h"

namespace staticd {

class ResponseWriter;
struct HttpRequest;

enum class ConditionResult { conditionAbsent, conditionTrue, conditionFalse };

// The first values of the request fields the conditions read, found in one
// walk over the request's fields rather than a lookup each; empty when absent.
struct RequestConditions {
    std::string_view ifMatch;
    std::string_view ifNoneMatch;
    std::string_view ifModifiedSince;
    std::string_view ifUnmodifiedSince;
    std::string_view ifRange;
    std::string_view range;
    bool any = false;  // whether any of these fields is present
};
RequestConditions readConditions(const RequestHeaders& request);

// The entity-tag conditions compare against etag, the first value of the
// response's Etag header (empty when there is none). Each takes its field's
// first value; If-Modified-Since applies to GET and HEAD, If-Range to GET.
ConditionResult evaluateIfMatch(std::string_view value, std::string_view etag);
ConditionResult evaluateIfNoneMatch(std::string_view value, std::string_view etag);
ConditionResult evaluateIfUnmodifiedSince(std::string_view value, FileTime modificationTime);
ConditionResult evaluateIfModifiedSince(std::string_view method, std::string_view value,
                                        FileTime modificationTime);
ConditionResult evaluateIfRange(std::string_view method, std::string_view value,
                                std::string_view etag, FileTime modificationTime);

// Last-Modified from the modification time, unless it is undated.
void setLastModifiedHeader(ResponseHeaders& headers, FileTime modificationTime);

// 304: Content-Type and Content-Length removed, Last-Modified too when a
// non-empty Etag is present; no body.
void answerNotModified(ResponseWriter& w);

struct PreconditionOutcome {
    bool answered = false;       // 304 or 412 has been written
    std::string_view rangeText;  // the Range value to honour; views r's headers
};

// The conditional headers in the order of RFC 7232 section 6.
PreconditionOutcome evaluatePreconditions(ResponseWriter& w, const HttpRequest& r,
                                          FileTime modificationTime);

}  // namespace staticd

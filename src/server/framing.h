#pragma once

#include <cstdint>
#include <string_view>

#include "base/header_map.h"
#include "server/http_request.h"

namespace staticd {

// What the rest of an unread request body came to, once the writer drained
// it: unknown until then.
enum class BodyRest { unknown, drained, unusable, tooLarge };

struct FramingInput {
    ConnectionOptions options{};
    bool http11 = false;  // the request's version is 1.1 or above
    bool head = false;    // the method is HEAD
    int status = 200;
    // The head snapshot: the handler's headers as they were when the status was set.
    const ResponseHeaders* headers = nullptr;
    int64_t declaredLength = -1;    // the handler's valid Content-Length, else -1
    bool handlerDone = false;       // the head waited for the handler's end
    std::string_view firstPiece{};  // the body bytes that leave with the head
    bool requestHasBody = false;    // the request declared a body (chunked counts)
    // The body announced Expect: 100-continue and its end was not read.
    bool continueUnread = false;
    bool requestTooLarge = false;  // the handler found the request body over its limit
    BodyRest bodyRest = BodyRest::unknown;
};

// What the head carries and what becomes of the connection.
struct Framing {
    // The request body must be drained before the head can be decided: call
    // again with its BodyRest. Nothing else in the result holds until then.
    bool drainBody = false;
    bool closeAfterReply = false;
    bool requestTooLarge = false;  // the drain found the body too large
    bool chunked = false;
    int64_t declaredLength = -1;  // the handler's, or the computed one
    // Fields the server adds, empty or negative when absent.
    bool date = false;
    int64_t contentLength = -1;
    std::string_view contentType;
    std::string_view connection;
    // Handler fields left out of the head ("Trailer:" keys always are).
    bool dropContentLength = false;
    bool dropTransferEncoding = false;
    bool dropContentType = false;
    bool dropConnection = false;
    bool trailers = false;   // the last chunk carries trailer fields
    bool namedType = false;  // the handler set a Content-Type
    // A declared length met a Transfer-Encoding other than identity: logged,
    // and the length does not frame the body.
    bool lengthConflict = false;
    std::string_view transferEncoding;  // the handler's first value
};

// The status allows a body: not 1xx, 204 or 304.
constexpr bool statusAllowsBody(int status) {
    return (status < 100 || status > 199) && status != 204 && status != 304;
}

// Decides the response head and whether the connection stays open; pure.
Framing decideFraming(const FramingInput& in);

// What becomes of the connection once an answer is out.
enum class AfterAnswer {
    keepOpen,
    close,
    // Shut the sending side, wait, then close: the peer may still be sending
    // a body the server did not read.
    closeAfterWait,
};

}  // namespace staticd

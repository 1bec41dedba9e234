#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/header_map.h"
#include "server/listener.h"

namespace staticd {

class RequestBody;

struct UserInfo {
    std::string name;
    std::optional<std::string> password;
};

// The parsed request-target.
struct RequestUrl {
    std::string scheme;  // lower-cased; empty for origin-form
    std::string opaque;
    std::optional<UserInfo> user;
    std::string host;     // percent-decoded, port text kept
    std::string path;     // percent-decoded
    std::string rawPath;  // as received, when escapeUrlPath(path) differs from it
    bool loneQuestionMark = false;
    std::string rawQuery;  // after the first '?', as received
    // path is its own clean form (rooted, no empty, "." or ".." element);
    // set by the router, so that the file lookup does not decide it again.
    bool cleanPath = false;
};

// What a request's head says about its connection, settled once when the
// head is parsed.
struct ConnectionOptions {
    // HTTP/1.0 whose first Connection value holds the token keep-alive.
    bool keepAlive = false;
    // The first Connection value holds the token close.
    bool close = false;
    // The version's default, or any Connection element, says this is the
    // last request: closing the body gives up on an unread fixed rest.
    bool closeRequested = false;
    // No request may follow this one, whatever the answer says: the HTTP/2
    // preface form, or a chunked body beside a length, which a front end may
    // have framed by the length.
    bool closeAfterAnswer = false;
};

// One request as the handlers and the response framing see it. The record
// is reused from request to request on a connection; the texts that are
// views are of the head's bytes in the arena of headers, or of url.
struct HttpRequest {
    std::string_view method;  // exactly as received
    std::string_view target;  // the raw request-target
    RequestUrl url;
    std::string_view protocol;  // e.g. "HTTP/1.1"
    int major = 0;
    int minor = 0;
    RequestHeaders headers;
    std::string_view host;
    // The Host fields sent (two stands for more) and the first one's value:
    // the parser keeps Host out of headers, and checkRequest reads these.
    std::string_view hostField;
    std::uint8_t hostFields = 0;
    // Some field's name or value may hold a byte checkRequest refuses.
    bool oddField = false;
    int64_t declaredLength = 0;  // 0 none, >0 fixed, -1 chunked (or the HTTP/2 upgrade form)
    bool chunked = false;
    // "PRI * HTTP/2.0" with an empty header block: no body, close after reply.
    bool http2Upgrade = false;
    ConnectionOptions options;
    // The first Expect value: 100-continue before a body of HTTP/1.1 or
    // later, which waits for the interim line; or another, not empty.
    bool expectContinue = false;
    bool expectationFailed = false;
    std::vector<std::string> trailerNames;  // canonical, each once
    RequestHeaders trailers;                // fields of a chunked body's trailer section
    RequestBody* body = nullptr;
    SocketAddress remoteAddress{};  // the peer's, written out by socketAddressText

    bool atLeast11() const { return major > 1 || (major == 1 && minor >= 1); }
    // Resets every per-request field, keeping the capacity of small strings
    // only; remoteAddress belongs to the connection and stays.
    void clear();
};

}  // namespace staticd

#include "server/framing.h"

#include "base/text.h"
#include "mediatypes/sniff_content_type.h"

namespace staticd {

namespace {

// The handler fields the framing looks at, found in one walk over the head
// snapshot instead of a lookup each: the first value of each, null when absent
// (a value of the map is never null).
struct FramingFields {
    std::string_view contentLength;
    std::string_view connection;
    std::string_view transferEncoding;
    bool contentType = false;
    bool date = false;
    bool trailers = false;
};

FramingFields framingFields(const ResponseHeaders& h) {
    FramingFields f;
    auto first = [](std::string_view& slot, std::string_view value) {
        if (slot.data() == nullptr) slot = value;
    };
    h.forEach([&](std::string_view key, std::string_view value) {
        if (key.empty()) return;
        switch (key[0]) {
            case 'C':
                if (key == "Content-Length")
                    first(f.contentLength, value);
                else if (key == "Content-Type")
                    f.contentType = true;
                else if (key == "Connection")
                    first(f.connection, value);
                break;
            case 'D':
                if (key == "Date") f.date = true;
                break;
            case 'T':
                if (key == "Transfer-Encoding")
                    first(f.transferEncoding, value);
                else if (key == "Trailer" || key.starts_with("Trailer:"))
                    f.trailers = true;
                break;
        }
    });
    return f;
}

}  // namespace

Framing decideFraming(const FramingInput& in) {
    const FramingFields fields = framingFields(*in.headers);
    const std::string_view te = fields.transferEncoding;
    const bool hasTE = !te.empty();
    const bool allowsBody = statusAllowsBody(in.status);
    const bool handlerLength = !fields.contentLength.empty();

    Framing f;
    f.transferEncoding = te;
    f.trailers = fields.trailers;
    f.namedType = fields.contentType;
    f.declaredLength = in.declaredLength;
    // A small body that the handler finished gets a computed length; a HEAD
    // answer without body bytes gets none, as its real length is unknown.
    if (in.handlerDone && !f.trailers && !hasTE && allowsBody && !handlerLength &&
        (!in.head || !in.firstPiece.empty())) {
        f.declaredLength = f.contentLength = static_cast<int64_t>(in.firstPiece.size());
    }
    bool hasLength = f.declaredLength != -1;

    // Whether the connection stays open. An HTTP/1.0 client that asked for
    // keep-alive keeps it where the end of the answer is known without the
    // end of the connection; the handler's own "keep-alive" with a length
    // of its own undoes a close the server had chosen.
    bool close = in.options.closeAfterAnswer || in.requestTooLarge;
    if (in.options.keepAlive && handlerLength && fields.connection == "keep-alive") close = false;
    if (in.options.keepAlive && (in.head || hasLength || !allowsBody)) {
        if (fields.connection.data() == nullptr) f.connection = "keep-alive";
    } else if (!in.http11 || in.options.close) {
        close = true;
    }
    if (fields.connection == "close") close = true;
    // An unread body announced with 100-continue may still be on its way.
    if (in.continueUnread) close = true;

    // What the handler left of the request body must not be read as the next
    // request: on a connection that stays open it is drained first.
    if (in.requestHasBody && !close) {
        switch (in.bodyRest) {
            case BodyRest::unknown:
                f.drainBody = true;
                return f;
            case BodyRest::drained:
                break;
            case BodyRest::unusable:
                close = true;
                break;
            case BodyRest::tooLarge:
                close = f.requestTooLarge = f.dropConnection = true;
                f.connection = "close";
                break;
        }
    }

    // The media type, and the fields a bodiless status never carries.
    if (allowsBody) {
        if (!fields.contentType && !hasTE) f.contentType = sniffContentType(in.firstPiece);
    } else {
        f.dropContentLength = f.dropTransferEncoding = true;
        f.dropContentType = in.status == 304;
    }
    f.date = !fields.date;
    if (hasLength && hasTE && te != "identity") {
        f.lengthConflict = f.dropContentLength = true;
        hasLength = false;
    }

    // The body's framing: its declared length, chunks on HTTP/1.1 (unless
    // the handler insists on identity), or else the end of the connection.
    if (in.head || !allowsBody) {
    } else if (hasLength) {
        f.dropTransferEncoding = true;
    } else if (in.http11) {
        if (te == "identity") {
            close = true;
        } else {
            f.chunked = f.dropContentLength = true;
            if (te == "chunked") f.dropTransferEncoding = true;
        }
    } else {
        close = f.dropTransferEncoding = true;
    }

    // A closing answer says so on HTTP/1.1, in place of the handler's field
    // unless that already holds the token. HTTP/1.0 gets no "close" of its
    // own, but keeps the one the drain chose.
    if (close && (f.dropConnection || !hasToken(fields.connection, "close"))) {
        f.dropConnection = true;
        if (in.http11) f.connection = "close";
    }
    f.closeAfterReply = close;
    return f;
}

}  // namespace staticd

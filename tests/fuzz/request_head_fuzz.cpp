// Arbitrary bytes, split into lines the way the connection layer splits them,
// through HeadParser; a parsed head must satisfy the framing invariants, and
// a reused record must parse the same bytes the same way, also when every
// line comes in pieces, as a line longer than the read buffer does.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/escape.h"
#include "base/text.h"
#include "server/request_parser.h"

using namespace staticd;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

struct Outcome {
    HeadParser::Status status;
    ParseFailure failure;
    std::size_t consumed;
};

// With piece > 0 each line is handed over piece bytes at a time first.
Outcome feed(HeadParser& p, HttpRequest& r, std::string_view bytes, std::size_t piece = 0) {
    p.start(r);
    std::size_t pos = 0;
    HeadParser::Status s = HeadParser::Status::needMore;
    while (s == HeadParser::Status::needMore) {
        auto lf = bytes.find('\n', pos);
        std::size_t end = lf == std::string_view::npos ? bytes.size() : lf;
        for (; piece != 0 && end - pos > piece; pos += piece)
            p.feedPart(bytes.substr(pos, piece));
        if (lf == std::string_view::npos) {
            s = p.feedEnd(bytes.substr(pos));
            pos = bytes.size();
        } else {
            s = p.feedLine(bytes.substr(pos, lf - pos));
            pos = lf + 1;
        }
    }
    return {s, p.failure(), pos};
}

// What a parsed head says, in one text.
std::string describe(const HttpRequest& r) {
    std::string out = std::string(r.method) + ' ' + std::string(r.target) + ' ' +
                      std::string(r.protocol) + ' ' + std::string(r.host) + ' ' +
                      std::to_string(r.declaredLength) + '\n';
    r.headers.forEachInOrder([&](std::string_view name, std::string_view value) {
        out.append(name).append(": ").append(value).append("\n");
    });
    return out;
}

void checkParsed(const HttpRequest& r) {
    check(r.method.find(' ') == std::string::npos);
    check(r.major >= 0 && r.major <= 1000000 && r.minor >= 0 && r.minor <= 1000000);
    check(r.declaredLength >= -1);
    check((r.declaredLength == -1) == (r.chunked || r.http2Upgrade));
    check(!(r.chunked && r.http2Upgrade));
    if (r.chunked) check(r.method != "HEAD" && r.atLeast11() && !r.headers.has("Content-Length"));
    if (r.http2Upgrade) check(r.method == "PRI" && r.headers.empty() && r.options.closeRequested);
    if (r.major < 1) check(r.options.closeRequested);
    if (!r.trailerNames.empty()) check(r.chunked);
    check(!r.headers.has("Transfer-Encoding") && !r.headers.has("Trailer"));
    // A length left in the headers is decimal digits only.
    if (const auto cl = r.headers.values("Content-Length"); !cl.empty()) {
        check(cl.size() == 1);
        auto digits = trim(cl.front(), " \t\r\n");
        check(!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos);
    }
    if (r.declaredLength > 0) check(r.headers.has("Content-Length"));
    r.headers.forEach([](std::string_view name, std::string_view) { check(!name.empty()); });

    // For a plain origin-form target the raw path is kept exactly when the
    // decoded path does not re-encode to what was received.
    if (r.target.starts_with('/') && r.target.find('?') == std::string::npos &&
        r.method != "CONNECT") {
        bool same = escapeUrlPath(r.url.path) == r.target;
        check(r.url.rawPath.empty() == same);
        if (!same) check(r.url.rawPath == r.target);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    static HeadParser parser;
    static HttpRequest request;

    Outcome first = feed(parser, request, bytes);
    check(first.consumed <= size);
    if (first.status == HeadParser::Status::done) {
        checkParsed(request);
        (void)checkRequest(request);
        check(!request.headers.has("Host"));
    } else {
        check(first.status == HeadParser::Status::failed);
        if (first.failure == ParseFailure::endOfInput) check(size == 0);
    }
    std::string host(request.host);
    int64_t declared = request.declaredLength;
    const std::string parsed = first.status == HeadParser::Status::done ? describe(request) : "";

    Outcome busy = feed(parser, request,
                        "POST http://u:p@h/a%2f?q HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
                        "chunked\r\nTrailer: T\r\nConnection: close\r\n\r\n");
    check(busy.status == HeadParser::Status::done);

    Outcome again = feed(parser, request, bytes);
    check(again.status == first.status && again.failure == first.failure &&
          again.consumed == first.consumed);
    if (again.status == HeadParser::Status::done) {
        check(request.host == host && request.declaredLength == declared);
    }

    Outcome pieces = feed(parser, request, bytes, 1 + size % 5);
    check(pieces.status == first.status && pieces.failure == first.failure &&
          pieces.consumed == first.consumed);
    if (pieces.status == HeadParser::Status::done) {
        check(describe(request) == parsed);
    }

    RequestHeaders fields;
    if (auto used = parseHeaderBlock(bytes, fields))
        check(*used <= size && bytes[*used - 1] == '\n');
    return 0;
}

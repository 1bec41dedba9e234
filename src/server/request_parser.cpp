#include "server/request_parser.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "base/byte_set.h"
#include "base/text.h"

namespace staticd {

namespace {

// Framing values are compared and read with ASCII white space stripped; a CR
// left inside a value that stays in the headers still fails the value check.
constexpr std::string_view framingSpace = " \t\r\n";

// Every Transfer-Encoding line is one list, as if joined with commas.
// "identity" elements name no coding; what remains must be exactly one
// "chunked", and it must come last. Elements are trimmed of SP/HT only: a
// stray CR must not turn "chunked\r" into chunked framing once the header is
// gone and can no longer fail the value check.
std::optional<ParseFailure> readTransferCoding(const RequestHeaders::Values& values,
                                               bool& chunked) {
    std::optional<ParseFailure> bad;
    for (std::string_view v : values)
        eachElement(v, " \t", [&](std::string_view e) {
            if (bad) return false;
            bool isChunked = asciiEqualFold(e, "chunked");
            if (chunked)
                bad = isChunked ? ParseFailure::repeatedChunked
                                : ParseFailure::unsupportedTransferCoding;
            else if (!isChunked && !asciiEqualFold(e, "identity"))
                bad = ParseFailure::unsupportedTransferCoding;
            chunked = chunked || isChunked;
            return !bad;
        });
    return bad;
}

// Decimal digits only: a sign or an empty value is a length that another
// reader of the same bytes may take differently.
std::optional<int64_t> parseLength(std::string_view text) {
    auto n = parseInt64(text);
    if (!n || text.find_first_not_of("0123456789") != text.npos) return std::nullopt;
    return *n;
}

constexpr ByteSet hostValueBytes = alphanumericPlus("!$%&'()*+,-.:;=[]_~");

// Field values may hold any byte but controls other than HTAB, and DEL.
constexpr ByteSet valueBytes = [] {
    ByteSet t{};
    for (int c = 0; c < 256; ++c)
        t[c] = (c >= 0x20 || c == '\t') && c != 0x7F;
    return t;
}();

// The bytes below 0x20, HTAB among them, and DEL, a zero byte of w ^ 0x7F...:
// a value without one holds no byte that valueBytes refuses.
constexpr auto mayBeControl = [](std::uint64_t w) {
    const std::uint64_t del = w ^ 0x7F * byteOnes;
    return ((w - 0x20 * byteOnes) & ~w) | ((del - byteOnes) & ~del);
};

// The fields that frame a body, by their canonical names.
constexpr bool framesBody(std::string_view name) {
    return name == "Content-Length" || name == "Transfer-Encoding" || name == "Trailer";
}

// "HTTP/1.1" and "HTTP/1.0" exactly, else "HTTP/" major "." minor with each
// part a decimal 0..1000000 that may carry one sign.
bool parseHttpVersion(std::string_view protocol, int& major, int& minor) {
    if (protocol == "HTTP/1.1" || protocol == "HTTP/1.0") {
        major = 1;
        minor = protocol.back() - '0';
        return true;
    }
    auto part = [](std::string_view text, int& out) {
        auto v = parseInt64(text);
        if (!v || *v < 0 || *v > 1000000) return false;
        out = static_cast<int>(*v);
        return true;
    };
    if (!protocol.starts_with("HTTP/")) return false;
    protocol.remove_prefix(5);
    auto dot = protocol.find('.');
    if (dot == std::string_view::npos) return false;
    return part(protocol.substr(0, dot), major) && part(protocol.substr(dot + 1), minor);
}

// The fault of the first field in byte order, as the fields are written; out
// of line, so that the usual head, all of whose fields are plain, pays nothing.
[[gnu::noinline]] std::optional<std::string_view> fieldFault(const RequestHeaders& h) {
    std::optional<std::string_view> reason;
    h.forEachInOrder([&](std::string_view name, std::string_view value) {
        if (!reason && (name.empty() || spanOf(name, tokenChars) != name.size()))
            reason = "invalid header name";
        else if (!reason && spanOf(value, valueBytes) != value.size())
            reason = "invalid header value";
    });
    return reason;
}

}  // namespace

void HeadParser::start(HttpRequest& request) {
    request.clear();
    *this = HeadParser();
    req_ = &request;
    out_ = &request.headers;
}

void HeadParser::startBlock(RequestHeaders& out) {
    out.dropField();
    *this = HeadParser();
    out_ = &out;
    inFields_ = true;
}

void HeadParser::feedPart(std::string_view bytes) {
    if (collectFrom_ == notCollecting) collectFrom_ = out_->openFieldText().size();
    out_->appendToField(bytes);
}

std::string_view HeadParser::collected(std::string_view rest) {
    RequestHeaders& h = *out_;
    h.appendToField(rest);
    const std::size_t from = std::exchange(collectFrom_, notCollecting);
    const std::string_view line = h.openFieldText().substr(from);
    // The waiting field stays open; the line is read from beyond it.
    h.cutField(from);
    return line;
}

HeadParser::Status HeadParser::feedEnd(std::string_view partial) {
    if (collectFrom_ != notCollecting) partial = collected(partial);
    const bool sawLine = inFields_ || !partial.empty();
    if (!partial.empty()) feed(partial);
    if (status_ != Status::needMore) return status_;
    return fail(sawLine ? ParseFailure::unexpectedEnd : ParseFailure::endOfInput);
}

HeadParser::Status HeadParser::fail(ParseFailure f) {
    failure_ = f;
    return status_ = Status::failed;
}

HeadParser::Status HeadParser::parseRequestLine(std::string_view line) {
    HttpRequest& r = *req_;
    auto first = line.find(' ');
    if (first == std::string_view::npos) return fail(ParseFailure::malformedRequestLine);
    auto second = line.find(' ', first + 1);
    if (second == std::string_view::npos) return fail(ParseFailure::malformedRequestLine);
    r.headers.openField(line);
    line = r.headers.keepField();
    r.method = line.substr(0, first);
    r.target = line.substr(first + 1, second - first - 1);
    r.protocol = line.substr(second + 1);

    if (!parseHttpVersion(r.protocol, r.major, r.minor))
        return fail(ParseFailure::malformedVersion);

    if (!parseRequestTarget(r.target, r.url, r.method == "CONNECT"))
        return fail(ParseFailure::badTarget);

    inFields_ = true;
    return Status::needMore;
}

HeadParser::Status HeadParser::fieldLine(std::string_view line) {
    if (line.empty()) {
        if (fieldOpen_ && !closeField()) return fail(ParseFailure::malformedHeaderLine);
        return req_ != nullptr ? finishHead() : status_ = Status::done;
    }
    sawFieldLine_ = true;
    RequestHeaders& h = *out_;
    if ((line[0] == ' ' || line[0] == '\t') && fieldOpen_) {
        h.appendToField(" ");
        h.appendToField(trim(line, " \t"));
        return Status::needMore;
    }
    if (fieldOpen_ && !closeField()) return fail(ParseFailure::malformedHeaderLine);
    h.openField(trim(line, " \t"));
    fieldOpen_ = true;
    return Status::needMore;
}

// Closes the open field; false when it is malformed.
bool HeadParser::closeField() {
    fieldOpen_ = false;
    RequestHeaders& h = *out_;
    const std::string_view field = h.openFieldText();
    // The name is mostly token bytes up to the ':': the pass that judges
    // them finds the ':' too.
    const NameRun run = nameRun(field);
    const bool token = run.length < field.size() && field[run.length] == ':';
    const auto colon = token ? run.length : field.find(':');
    const auto name = field.substr(0, colon);
    // "Name :" is a name that one reader trims and another keeps whole; a
    // line whose name is empty is dropped and no fault.
    if (colon == std::string_view::npos || name.empty() || name.ends_with(' ')) {
        h.dropField();
        return colon != std::string_view::npos && !name.ends_with(' ');
    }
    std::size_t valueStart = colon + 1;
    while (valueStart < field.size() && (field[valueStart] == ' ' || field[valueStart] == '\t'))
        ++valueStart;
    const std::string_view value = field.substr(valueStart);
    if (token && !run.canonical) h.canonicalizeName(colon);
    if (req_ != nullptr && token && takeField(name, value)) return true;
    // A request's field that stays is judged here, once: checkRequest looks
    // again only when one may be refused. The value is read before it moves.
    const bool odd = req_ != nullptr && (!token || anyByteFlagged(value, mayBeControl));
    h.closeField(colon, valueStart, field.size());
    if (odd) req_->oddField = true;
    return true;
}

// Notes what a head's field says about the connection and the framing, and
// takes Host out of the fields, which no handler sees: its bytes are kept for
// the value that host and checkRequest read. True when the field was taken.
bool HeadParser::takeField(std::string_view name, std::string_view value) {
    HttpRequest& r = *req_;
    if (name == "Host") {
        if (r.hostFields == 0) r.hostField = value;
        // Two stands for more.
        r.hostFields = r.hostFields == 0 ? 1 : 2;
        r.headers.keepField();
        return true;
    }
    if (name == "Connection") {
        // The wishes read the first value with the token test; the
        // last-request rule reads every element of every value.
        eachWord(value, [&](std::string_view word, bool whole) {
            const bool close = asciiEqualFold(word, "close");
            const bool keepAlive = !close && asciiEqualFold(word, "keep-alive");
            if (!sawConnection_) {
                r.options.close = r.options.close || close;
                r.options.keepAlive =
                    r.options.keepAlive || (keepAlive && r.major == 1 && r.minor == 0);
            }
            closeElement_ = closeElement_ || (close && whole);
            keepAliveElement_ = keepAliveElement_ || (keepAlive && whole);
            return true;
        });
        sawConnection_ = true;
        return false;
    }
    if (name == "Expect" && !sawExpect_) {
        sawExpect_ = true;
        r.expectContinue = hasToken(value, "100-continue");
        r.expectationFailed = !r.expectContinue && !value.empty();
    }
    framed_ = framed_ || framesBody(name);
    return false;
}

HeadParser::Status HeadParser::finishHead() {
    HttpRequest& r = *req_;
    r.host = !r.url.host.empty() ? std::string_view(r.url.host) : r.hostField;
    r.options.closeRequested =
        r.major < 1 || (r.major == 1 && r.minor == 0 && !keepAliveElement_) || closeElement_;

    if (framed_) {
        if (auto f = frameBody()) return fail(*f);
    }

    if (r.method == "PRI" && !sawFieldLine_ && r.url.path == "*" && r.protocol == "HTTP/2.0") {
        r.http2Upgrade = true;
        r.declaredLength = -1;
        r.options.closeRequested = r.options.closeAfterAnswer = true;
    }
    r.expectContinue = r.expectContinue && r.atLeast11() && r.declaredLength != 0;
    return status_ = Status::done;
}

std::optional<std::size_t> parseHeaderBlock(std::string_view bytes, RequestHeaders& out) {
    HeadParser parser;
    parser.startBlock(out);
    std::size_t pos = 0;
    while (true) {
        auto lf = bytes.find('\n', pos);
        if (lf == std::string_view::npos) return std::nullopt;
        const HeadParser::Status s = parser.feedLine(bytes.substr(pos, lf - pos));
        pos = lf + 1;
        if (s == HeadParser::Status::done) return pos;
        if (s == HeadParser::Status::failed) return std::nullopt;
    }
}

// The fields are changed only once all are read: a change moves the entries
// that the values are views of.
std::optional<ParseFailure> HeadParser::frameBody() {
    HttpRequest& r = *req_;
    RequestHeaders& h = r.headers;
    const RequestHeaders::Values codings = h.values("Transfer-Encoding");
    RequestHeaders::Values lengths = h.values("Content-Length");
    const RequestHeaders::Values trailer = h.values("Trailer");

    if (!codings.empty()) {
        // Before 1.1 no coding frames a body, and the length that would frame
        // it instead is one a front end may have ignored.
        if (!r.atLeast11()) return ParseFailure::codingBeforeHttp11;
        if (auto bad = readTransferCoding(codings, r.chunked)) return bad;
        // Chunked frames the body, but a front end may have framed it by the
        // length: the connection is not used again after the answer.
        if (r.chunked && !lengths.empty()) {
            lengths = {};
            r.options.closeAfterAnswer = true;
        }
    }

    const std::string_view length = lengths.front();
    bool repeated = false;
    for (std::string_view v : lengths) {
        if (v.data() == length.data()) continue;
        if (trim(v, framingSpace) != trim(length, framingSpace))
            return ParseFailure::conflictingContentLength;
        repeated = true;
    }

    if (r.method == "HEAD") {
        if (!lengths.empty() && length != "0") return ParseFailure::headContentLength;
        // Taking a chunked HEAD as bodiless would read its chunks as the next
        // request: a smuggling vector, so it is refused outright.
        if (r.chunked) return ParseFailure::headChunked;
    } else if (r.chunked) {
        r.declaredLength = -1;
    } else if (!lengths.empty()) {
        auto n = parseLength(trim(length, framingSpace));
        if (!n) return ParseFailure::badContentLength;
        r.declaredLength = *n;
    }

    for (std::string_view value : trailer) {
        const bool named = eachElement(value, framingSpace, [&](std::string_view e) {
            if (e.empty()) return true;
            std::string name = canonicalHeaderName(e);
            if (framesBody(name)) return false;
            if (std::ranges::find(r.trailerNames, name) == r.trailerNames.end())
                r.trailerNames.push_back(std::move(name));
            return true;
        });
        if (!named) return ParseFailure::badTrailerName;
    }
    if (!r.trailerNames.empty() && !r.chunked) return ParseFailure::trailerWithoutChunked;

    if (!codings.empty()) h.del("Transfer-Encoding");
    if (r.chunked) h.del("Content-Length");
    // The bytes of a value stay where they are, so length remains valid.
    if (repeated) h.set("Content-Length", length);
    if (!trailer.empty()) h.del("Trailer");
    return std::nullopt;
}

std::optional<uint64_t> parseChunkSizeLine(std::string_view line) {
    line = line.substr(0, line.find_last_not_of(" \t\r\n") + 1);
    line = line.substr(0, line.find(';'));
    // An empty size is no last chunk: only "0" ends the body. Sixteen digits
    // cannot overflow, and an unsigned read takes no sign.
    if (line.empty() || line.size() > 16) return std::nullopt;
    uint64_t size = 0;
    const char* end = line.data() + line.size();
    auto [stop, error] = std::from_chars(line.data(), end, size, 16);
    if (error != std::errc() || stop != end) return std::nullopt;
    return size;
}

std::optional<std::string_view> checkRequest(const HttpRequest& r) {
    bool preface = r.major == 2 && r.minor == 0 && r.method == "PRI" && r.target == "*";
    if (r.major != 1 && !preface) return "unsupported protocol version";

    if (r.hostFields == 0 && r.atLeast11() && !r.http2Upgrade)
        return "missing required Host header";
    if (r.hostFields > 1) return "too many Host headers";
    if (r.hostFields == 1 && spanOf(r.hostField, hostValueBytes) != r.hostField.size())
        return "malformed Host header";

    return r.oddField ? fieldFault(r.headers) : std::nullopt;
}

}  // namespace staticd

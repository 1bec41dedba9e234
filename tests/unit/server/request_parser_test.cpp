/*
 * Feeds request heads, header blocks and chunk-size lines as plain bytes to the parser and
 * compares what comes out field by field. Most tests go through feedHead, which starts a
 * HeadParser on an HttpRequest, hands it one line at a time and returns the final status, the
 * failure and the bytes used. Parsing and judging are separate steps: a head may parse to done and
 * still be refused by checkRequest, so the tables for the two differ on the same input. Parser and
 * record can be used again for another head, provided start comes first, and several tests reuse
 * them on purpose to find state that leaks.
 */
#include "server/request_parser.h"

#include <netinet/in.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/header_fields.h"

namespace staticd {

// Internal linkage: another test file may print the enum too.
static void PrintTo(ParseFailure f, std::ostream* os) {
    *os << "ParseFailure(" << static_cast<int>(f) << ")";
}

namespace {

using Status = HeadParser::Status;

// Feeds bytes the way the connection layer does: line by line, stopping once
// the parser has decided, and the bytes after the last LF at the end.
struct Parsed {
    // Starting at needMore is what lets the loop in feedHead run its first round.
    Status status = Status::needMore;
    // This value is a placeholder; feedHead overwrites it with the parser's own failure once the
    // loop ends, whether or not the head parsed. It means something only when status is failed.
    ParseFailure failure = ParseFailure::endOfInput;
    // Counts the bytes handed to the parser, each LF included, so it is the offset of the first
    // byte after the head when parsing succeeds. When the input ran out before a decision it is
    // the full input size.
    std::size_t consumed = 0;
};

// Clears the record through start, then feeds lines until the parser decides. Lines are passed
// without their LF but with a CR if there was one, so dropping the CR is left to the parser. The
// loop relies on feedEnd giving a final status: if it answered needMore, pos would stay at the end
// of the input and the loop would call feedEnd again without end.
Parsed feedHead(HeadParser& p, HttpRequest& r, std::string_view bytes) {
    p.start(r);
    Parsed out;
    std::size_t pos = 0;
    while (out.status == Status::needMore) {
        auto lf = bytes.find('\n', pos);
        if (lf == std::string_view::npos) {
            out.status = p.feedEnd(bytes.substr(pos));
            pos = bytes.size();
        } else {
            out.status = p.feedLine(bytes.substr(pos, lf - pos));
            // Steps over the LF before the status is looked at. For "GET / HTTP/1.1\n\nNEXT" the
            // lines start at 0 and 15, and pos is 16 when the parser says done, which is where
            // "NEXT" begins.
            pos = lf + 1;
        }
    }
    out.failure = p.failure();
    out.consumed = pos;
    return out;
}

// Returns nullopt for a head that parses, and nullopt equals no ParseFailure, so a table row whose
// head is accepted by mistake fails its comparison instead of passing on a leftover failure value.
std::optional<ParseFailure> failureOf(std::string_view bytes) {
    HeadParser p;
    HttpRequest r;
    auto res = feedHead(p, r, bytes);
    if (res.status == Status::done) return std::nullopt;
    return res.failure;
}

using test::Fields;
using test::fieldsOf;

// Runs the same head with CRLF and with bare LF line ends and expects an identical record. The
// trailing "NEXT" stands for the bytes of whatever follows on the connection: the parser must
// decide at the empty line, before it is offered any of them.
TEST(HeadParser, SimpleRequest) {
    for (std::string_view head :
         {"GET / HTTP/1.1\r\nHost: a\r\n\r\nNEXT", "GET / HTTP/1.1\nHost: a\n\nNEXT"}) {
        HeadParser p;
        HttpRequest r;
        auto res = feedHead(p, r, head);
        ASSERT_EQ(res.status, Status::done);
        EXPECT_EQ(head.substr(res.consumed), "NEXT");
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.target, "/");
        EXPECT_EQ(r.protocol, "HTTP/1.1");
        EXPECT_EQ(r.major, 1);
        EXPECT_EQ(r.minor, 1);
        EXPECT_EQ(r.url.path, "/");
        // The Host line does not stay among the headers. Its value goes to hostField and the
        // number of such lines to hostFields, which is how a repeated Host can still be noticed
        // after the field is gone.
        EXPECT_EQ(fieldsOf(r.headers), Fields{});
        EXPECT_EQ(r.hostField, "a");
        EXPECT_EQ(r.hostFields, 1);
        EXPECT_EQ(r.host, "a");
        EXPECT_EQ(r.declaredLength, 0);
        EXPECT_FALSE(r.chunked);
        EXPECT_FALSE(r.options.closeRequested);
        EXPECT_FALSE(r.http2Upgrade);
    }
}

// The line is cut at its first two spaces and the method is not judged, so " / HTTP/1.1" gives an
// empty method and raw bytes pass through. The protocol keeps its spelling while major and minor
// hold the numbers: "HTTP/1.01" and "HTTP/+1.1" both read as 1 and 1, and "-0" as 0. Each number
// may go up to 1000000. Versions such as 3.5 parse here; refusing them is left to checkRequest.
TEST(HeadParser, RequestLineAndVersion) {
    struct Case {
        std::string line;
        std::string method, target, protocol;
        int major, minor;
    };
    const Case cases[] = {
        {"get / HTTP/1.1", "get", "/", "HTTP/1.1", 1, 1},
        {" / HTTP/1.1", "", "/", "HTTP/1.1", 1, 1},
        {"GET / HTTP/1.0", "GET", "/", "HTTP/1.0", 1, 0},
        {"GET / HTTP/1.01", "GET", "/", "HTTP/1.01", 1, 1},
        {"GET / HTTP/+1.1", "GET", "/", "HTTP/+1.1", 1, 1},
        {"GET / HTTP/-0.9", "GET", "/", "HTTP/-0.9", 0, 9},
        {"GET / HTTP/3.5", "GET", "/", "HTTP/3.5", 3, 5},
        {"GET / HTTP/0.0", "GET", "/", "HTTP/0.0", 0, 0},
        {"GET / HTTP/1000000.1000000", "GET", "/", "HTTP/1000000.1000000", 1000000, 1000000},
        {"M\xff\x01 /a\rb?q HTTP/1.1", "M\xff\x01", "/a\rb?q", "HTTP/1.1", 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.line));
        HeadParser p;
        HttpRequest r;
        // The bytes passed in are a temporary that is gone after this statement, yet the record is
        // read below. Whatever the record refers to must therefore live in the parser or in the
        // record itself, not in the caller's buffer, and the parser has to stay alive as long as
        // the record is read.
        ASSERT_EQ(feedHead(p, r, c.line + "\r\nHost: h\r\n\r\n").status, Status::done);
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.target, c.target);
        EXPECT_EQ(r.protocol, c.protocol);
        EXPECT_EQ(r.major, c.major);
        EXPECT_EQ(r.minor, c.minor);
    }
}

// Pairs broken heads with the failure each must report. Input with no bytes at all is endOfInput,
// while a head cut off after a good request line is unexpectedEnd. A faulty request line is
// reported as such even when the input stops there: "GET" without a line end is
// malformedRequestLine, not unexpectedEnd.
TEST(HeadParser, Failures) {
    struct Case {
        std::string head;
        ParseFailure failure;
    };
    using F = ParseFailure;
    // Many rows follow from the cut at the first two spaces. "GET  / HTTP/1.1" splits into "GET",
    // an empty target and "/ HTTP/1.1", and the last part is no version; a trailing space or " x"
    // likewise ends up in the protocol. With "\r\r\n" one CR belongs to the line end and the other
    // spoils the version. 1.1000001 fails because the minor number passes the limit of 1000000.
    const Case cases[] = {
        {"", F::endOfInput},
        {"GET / HTTP/1.1\r\n", F::unexpectedEnd},
        {"GET / HTTP/1.1", F::unexpectedEnd},
        {"GET / HTTP/1.1\r\nHost: a\r\n", F::unexpectedEnd},
        {"GET / HTTP/1.1\r\nHost: a", F::unexpectedEnd},
        // Without an LF the last CR belongs to the line, which is then no
        // empty line and does not end the head.
        {"GET / HTTP/1.1\r\nHost: a\r\n\r", F::unexpectedEnd},
        {"\r\n", F::malformedRequestLine},
        {"\n", F::malformedRequestLine},
        {"GET\r\n", F::malformedRequestLine},
        {"GET /\r\n", F::malformedRequestLine},
        {"GET", F::malformedRequestLine},
        {"GET  / HTTP/1.1\r\n\r\n", F::malformedVersion},
        {"GET / HTTP/1\r\n\r\n", F::malformedVersion},
        {"GET / http/1.1\r\n\r\n", F::malformedVersion},
        {"GET / HTTP/1.1 \r\n\r\n", F::malformedVersion},
        {"GET / HTTP/1.1\r\r\n\r\n", F::malformedVersion},
        {"GET / HTTP/1.1 x\r\n\r\n", F::malformedVersion},
        {"GET / HTTP/1.1000001\r\n\r\n", F::malformedVersion},
        {"GET / HTTP/-1.0\r\n\r\n", F::malformedVersion},
        {"GET / HTTP/1.1.1\r\n\r\n", F::malformedVersion},
        {"GET / HTTP/.1\r\n\r\n", F::malformedVersion},
        {"GET / HTTP/1.\r\n\r\n", F::malformedVersion},
        {"GET / HTTP/1 .1\r\n\r\n", F::malformedVersion},
        {"GET / HTTP/99999999999999999999.1\r\n\r\n", F::malformedVersion},
        {"GET / HTTP/\r\n\r\n", F::malformedVersion},
        {"GET / \r\n\r\n", F::malformedVersion},
        {"GET foo HTTP/1.1\r\n\r\n", F::badTarget},
        {"GET %zz HTTP/1.1\r\n\r\n", F::badTarget},
        {"GET /a%zz HTTP/1.1\r\n\r\n", F::badTarget},
        {"GET :x HTTP/1.1\r\n\r\n", F::badTarget},
        {"GET http://a%41/ HTTP/1.1\r\n\r\n", F::badTarget},
        {"CONNECT a b HTTP/1.1\r\n\r\n", F::malformedVersion},
        {"CONNECT a{b HTTP/1.1\r\n\r\n", F::badTarget},
        {"GET / HTTP/1.1\r\nfoo\r\n\r\n", F::malformedHeaderLine},
        {"GET / HTTP/1.1\r\nA: 1\r\nfoo\r\nB: 2\r\n\r\n", F::malformedHeaderLine},
        {"GET / HTTP/1.1\r\nHost : a\r\n\r\n", F::malformedHeaderLine},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding : chunked\r\n\r\n",
         F::malformedHeaderLine},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length :5\r\n\r\n", F::malformedHeaderLine},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failureOf(c.head), c.failure) << testing::PrintToString(c.head);
    }
}

// Shows that a decision comes as early as possible and then sticks. A bad target fails on the
// request line itself, so a caller can answer without waiting for the headers.
TEST(HeadParser, BadRequestLineFailsBeforeTheHeaders) {
    HeadParser p;
    HttpRequest r;
    p.start(r);
    EXPECT_EQ(p.feedLine("GET foo HTTP/1.1\r"), Status::failed);
    EXPECT_EQ(p.failure(), ParseFailure::badTarget);
    // An empty line would end a healthy head, but after a failure it changes nothing. Only another
    // start, as below, makes this parser usable again.
    EXPECT_EQ(p.feedLine(""), Status::failed);

    p.start(r);
    EXPECT_EQ(p.feedLine("GET / HTTP/1.1"), Status::needMore);
    EXPECT_EQ(p.feedLine("Host: a"), Status::needMore);
    // A lone CR is what remains of an empty CRLF line once the LF is cut off, so it ends the head
    // just as "" would. The two lines before it came without a CR, which shows that line ends may
    // be mixed within one head.
    EXPECT_EQ(p.feedLine("\r"), Status::done);
    // Once done, further lines and the end of input leave the status as it is, so a line fed too
    // many cannot turn a finished head into a failed one.
    EXPECT_EQ(p.feedLine("junk"), Status::done);
    EXPECT_EQ(p.feedEnd(), Status::done);
}

// The record, its url included, is cleared once per head, by start.
TEST(HeadParser, ReusedRecordCarriesNothingOver) {
    HeadParser p;
    HttpRequest r;
    // The first head fills scheme, user, host, escaped path and query. The second target, "/c?",
    // has none of these, so a value found in them afterwards can only be left over from the first.
    // The missing Host line does not matter here, because the parser accepts a head without one.
    ASSERT_EQ(feedHead(p, r, "GET https://u:p@h:1/a%2fb?q HTTP/1.1\r\n\r\n").status, Status::done);
    ASSERT_EQ(feedHead(p, r, "GET /c? HTTP/1.1\r\nHost: a\r\n\r\n").status, Status::done);
    EXPECT_EQ(r.url.scheme, "");
    EXPECT_EQ(r.url.opaque, "");
    EXPECT_FALSE(r.url.user.has_value());
    EXPECT_EQ(r.url.host, "");
    EXPECT_EQ(r.url.path, "/c");
    EXPECT_EQ(r.url.rawPath, "");
    EXPECT_TRUE(r.url.loneQuestionMark);
    EXPECT_EQ(r.url.rawQuery, "");
}

TEST(HeadParser, TargetsAndHost) {
    struct Case {
        std::string head;
        std::string scheme, host, path, rawPath, rawQuery;
        bool lone = false;
    };
    const Case cases[] = {
        {"GET /a%2fb HTTP/1.1\r\nHost: h\r\n", "", "h", "/a/b", "/a%2fb", ""},
        {"GET /a? HTTP/1.1\r\nHost: h\r\n", "", "h", "/a", "", "", true},
        {"GET /a?? HTTP/1.1\r\nHost: h\r\n", "", "h", "/a", "", "?"},
        {"GET * HTTP/1.1\r\nHost: h\r\n", "", "h", "*", "", ""},
        {"CONNECT example:443 HTTP/1.1\r\nHost: h\r\n", "", "example:443", "", "", ""},
        {"CONNECT /x HTTP/1.1\r\nHost: h\r\n", "", "h", "/x", "", ""},
        {"CONNECT * HTTP/1.1\r\n", "", "*", "", "", ""},
        {"connect example:443 HTTP/1.1\r\n", "example", "", "", "", ""},
        // The target's authority wins over Host; without either host is empty.
        {"GET http://t:1/p HTTP/1.1\r\nHost: h\r\n", "http", "t:1", "/p", "", ""},
        {"GET http:///p HTTP/1.1\r\nHost: h\r\nHost: i\r\n", "http", "h", "/p", "", ""},
        {"GET / HTTP/1.0\r\n", "", "", "/", "", ""},
        {"GET / HTTP/1.1\r\nHost:\r\n", "", "", "/", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.head));
        HeadParser p;
        HttpRequest r;
        ASSERT_EQ(feedHead(p, r, c.head + "\r\n").status, Status::done);
        EXPECT_EQ(r.url.scheme, c.scheme);
        EXPECT_EQ(r.host, c.host);
        EXPECT_EQ(r.url.path, c.path);
        EXPECT_EQ(r.url.rawPath, c.rawPath);
        EXPECT_EQ(r.url.rawQuery, c.rawQuery);
        EXPECT_EQ(r.url.loneQuestionMark, c.lone);
    }
}

TEST(HeadParser, HeaderLines) {
    struct Case {
        std::string lines;
        Fields fields;
    };
    // Blanks at the start of the very first header line are dropped, since there is no earlier
    // field that the line could continue. A line with an empty name is accepted but leaves no
    // field. The name with a tab also passes the parser; checkRequest is what refuses it, as
    // "invalid header name".
    const Case cases[] = {
        {"X-A\t: b\r\n", {{"X-A\t", {"b"}}}},
        {": x\r\n", {}},
        {"  X-B: a\r\n", {{"X-B", {"a"}}}},
        {"X-A: one\r\n two\r\n", {{"X-A", {"one two"}}}},
        {"accept: a\r\nACCEPT: b\r\n", {{"Accept", {"a", "b"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.lines));
        HeadParser p;
        HttpRequest r;
        ASSERT_EQ(feedHead(p, r, "GET / HTTP/1.0\r\n" + c.lines + "\r\n").status, Status::done);
        EXPECT_EQ(fieldsOf(r.headers), c.fields);
    }
}

// closeRequested starts from the version's default and is then changed by Connection. At 1.1 and
// above the connection stays open unless some element is close. At 1.0 it closes unless keep-alive
// is present and close is not. In 0.9 even keep-alive does not keep it open. Elements are compared
// whole and without regard to case, so "closed" and "keep-alives" have no effect, and every
// Connection line is taken into account.
TEST(HeadParser, CloseRequested) {
    struct Case {
        std::string versionAndLines;
        bool close;
    };
    const Case cases[] = {
        {"HTTP/0.9\r\nConnection: keep-alive\r\n", true},
        {"HTTP/1.0\r\n", true},
        {"HTTP/1.0\r\nConnection: Keep-Alive\r\n", false},
        {"HTTP/1.0\r\nConnection: foo , keep-alive\t\r\n", false},
        {"HTTP/1.0\r\nConnection: keep-alive, close\r\n", true},
        {"HTTP/1.0\r\nConnection: keep-alive\r\nConnection: CLOSE\r\n", true},
        {"HTTP/1.0\r\nConnection: keep-alives\r\n", true},
        {"HTTP/1.1\r\n", false},
        {"HTTP/1.1\r\nConnection: close\r\n", true},
        {"HTTP/1.1\r\nConnection: x,Close \r\n", true},
        {"HTTP/1.1\r\nConnection: a\r\nConnection: close\r\n", true},
        {"HTTP/1.1\r\nConnection: closed, x close\r\n", false},
        {"HTTP/2.5\r\nConnection: keep-alive\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.versionAndLines));
        HeadParser p;
        HttpRequest r;
        ASSERT_EQ(feedHead(p, r, "GET / " + c.versionAndLines + "Host: h\r\n\r\n").status,
                  Status::done);
        EXPECT_EQ(r.options.closeRequested, c.close);
    }
}

// Checks how the framing headers turn into declaredLength and chunked. A chunked body has the
// length -1, and a request without either header has 0, not an unknown length.
TEST(HeadParser, BodyFraming) {
    struct Case {
        std::string head;  // the empty line is added
        int64_t declared;
        bool chunked;
        Fields framingHeaders;  // Content-Length, Transfer-Encoding and Trailer afterwards
        std::vector<std::string> trailerNames;
    };
    // Transfer-Encoding and Trailer are taken out of the headers in each row, and Content-Length
    // too when the body is chunked, so later code cannot frame the body a second way. Equal
    // Content-Length lines collapse into one, with a stray CR ignored in the comparison, and the
    // spelling is kept: "007" declares 7 but stays "007". Trailer names are canonicalised, empty
    // elements skipped and repeats listed once. A Trailer that names nothing is allowed even
    // without chunked.
    const Case cases[] = {
        {"GET / HTTP/1.1", 0, false, {}, {}},
        {"POST / HTTP/1.1", 0, false, {}, {}},
        {"POST / HTTP/1.1\r\nContent-Length: 5", 5, false, {{"Content-Length", {"5"}}}, {}},
        {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5",
         5,
         false,
         {{"Content-Length", {"5"}}},
         {}},
        {"POST / HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 5\r\nContent-Length: 5\r",
         5,
         false,
         {{"Content-Length", {"5"}}},
         {}},
        {"POST / HTTP/1.1\r\nContent-Length: 007", 7, false, {{"Content-Length", {"007"}}}, {}},
        {"POST / HTTP/1.1\r\nContent-Length: 9223372036854775807",
         INT64_MAX,
         false,
         {{"Content-Length", {"9223372036854775807"}}},
         {}},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked", -1, true, {}, {}},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\nContent-Length: 5", -1, true, {}, {}},
        // All Transfer-Encoding lines are one list; identity names no coding.
        {"POST / HTTP/1.1\r\nTransfer-Encoding: identity, chunked", -1, true, {}, {}},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\nTransfer-Encoding: CHUNKED",
         -1,
         true,
         {},
         {}},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\nTransfer-Encoding: identity",
         0,
         false,
         {},
         {}},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\nContent-Length: 3",
         3,
         false,
         {{"Content-Length", {"3"}}},
         {}},
        {"POST / HTTP/2.0\r\nTransfer-Encoding: chunked", -1, true, {}, {}},
        {"HEAD / HTTP/1.1\r\nContent-Length: 0", 0, false, {{"Content-Length", {"0"}}}, {}},
        {"HEAD / HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 0",
         0,
         false,
         {{"Content-Length", {"0"}}},
         {}},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTrailer: x-sum, ,X-Other\r\nTrailer: "
         "x-sum",
         -1,
         true,
         {},
         {"X-Sum", "X-Other"}},
        {"POST / HTTP/1.1\r\nTrailer: ,\r\nTrailer:", 0, false, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.head));
        HeadParser p;
        HttpRequest r;
        // The table heads end without a line end, so the CRLF added here closes their last line.
        // In the row ending in "5\r" this makes "5\r\r\n", and one CR remains in the value.
        ASSERT_EQ(feedHead(p, r, c.head + "\r\nHost: h\r\n\r\n").status, Status::done);
        EXPECT_EQ(r.declaredLength, c.declared);
        EXPECT_EQ(r.chunked, c.chunked);
        EXPECT_FALSE(r.http2Upgrade);
        Fields framing;
        for (auto& f : fieldsOf(r.headers))
            if (f.first == "Content-Length" || f.first == "Transfer-Encoding" ||
                f.first == "Trailer")
                framing.push_back(f);
        EXPECT_EQ(framing, c.framingHeaders);
        EXPECT_EQ(r.trailerNames, c.trailerNames);
    }
}

// Lists framings that must fail, along with the failure that wins when several would apply.
// Guessing a body length here would leave the next request on the connection starting at the wrong
// byte, so doubtful input fails instead.
TEST(HeadParser, BodyFramingFailures) {
    struct Case {
        std::string head;
        ParseFailure failure;
    };
    using F = ParseFailure;
    // The order shows in rows with two faults. HEAD below 1.1 with chunked reports
    // codingBeforeHttp11, not headChunked. HEAD with lengths 0 and 1 reports the conflict. "5"
    // beside an empty value is a conflict too, but two empty values agree and fail as
    // badContentLength. HEAD accepts the exact text "0", not "00". 9223372036854775808 is one more
    // than INT64_MAX. A forbidden trailer name is reported even without chunked, before
    // trailerWithoutChunked.
    const Case cases[] = {
        {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked", F::unsupportedTransferCoding},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip", F::unsupportedTransferCoding},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked,", F::unsupportedTransferCoding},
        {"POST / HTTP/1.1\r\nTransfer-Encoding:", F::unsupportedTransferCoding},
        // A CR is no white space to a coding: the header is gone before the
        // value check could catch it.
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r", F::unsupportedTransferCoding},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked, chunked", F::repeatedChunked},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked",
         F::repeatedChunked},
        // chunked must be the last coding, and every line counts.
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked, identity", F::unsupportedTransferCoding},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity",
         F::unsupportedTransferCoding},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked , identity, gzip",
         F::unsupportedTransferCoding},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip",
         F::unsupportedTransferCoding},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\nTransfer-Encoding: gzip",
         F::unsupportedTransferCoding},
        // Below 1.1 any coding at all fails, whatever else frames the body.
        {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 4",
         F::codingBeforeHttp11},
        {"POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked",
         F::codingBeforeHttp11},
        {"POST / HTTP/1.0\r\nTransfer-Encoding: identity", F::codingBeforeHttp11},
        {"POST / HTTP/0.9\r\nTransfer-Encoding: gzip", F::codingBeforeHttp11},
        {"HEAD / HTTP/1.0\r\nTransfer-Encoding: chunked", F::codingBeforeHttp11},
        {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6", F::conflictingContentLength},
        {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length:", F::conflictingContentLength},
        {"HEAD / HTTP/1.1\r\nContent-Length: 5", F::headContentLength},
        {"HEAD / HTTP/1.1\r\nContent-Length: 00", F::headContentLength},
        {"HEAD / HTTP/1.1\r\nContent-Length:", F::headContentLength},
        {"HEAD / HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 1", F::conflictingContentLength},
        {"HEAD / HTTP/1.1\r\nTransfer-Encoding: chunked", F::headChunked},
        {"HEAD / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 0", F::headChunked},
        {"POST / HTTP/1.1\r\nContent-Length: -5", F::badContentLength},
        {"POST / HTTP/1.1\r\nContent-Length: 5x", F::badContentLength},
        {"POST / HTTP/1.1\r\nContent-Length: 0x5", F::badContentLength},
        {"POST / HTTP/1.1\r\nContent-Length: 5 5", F::badContentLength},
        {"POST / HTTP/1.1\r\nContent-Length: ++5", F::badContentLength},
        {"POST / HTTP/1.1\r\nContent-Length: 9223372036854775808", F::badContentLength},
        {"POST / HTTP/1.0\r\nContent-Length: -1", F::badContentLength},
        // Only decimal digits are a length.
        {"POST / HTTP/1.1\r\nContent-Length: +5", F::badContentLength},
        {"POST / HTTP/1.1\r\nContent-Length: -0", F::badContentLength},
        {"POST / HTTP/1.1\r\nContent-Length:", F::badContentLength},
        {"POST / HTTP/1.1\r\nContent-Length:  \t", F::badContentLength},
        {"POST / HTTP/1.1\r\nContent-Length:\r\nContent-Length:", F::badContentLength},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTrailer: content-length",
         F::badTrailerName},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTrailer: X, trailer", F::badTrailerName},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTrailer: Transfer-Encoding",
         F::badTrailerName},
        {"POST / HTTP/1.1\r\nTrailer: Content-Length", F::badTrailerName},
        {"POST / HTTP/1.1\r\nTrailer: X-Sum", F::trailerWithoutChunked},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failureOf(c.head + "\r\nHost: h\r\n\r\n"), c.failure)
            << testing::PrintToString(c.head);
    }
}

// When both a length and chunked are given, chunked frames the body but the sender may have meant
// the other, so the bytes after the body cannot be relied on to be the next request. The head
// still parses, and closeAfterAnswer ends the connection after one answer. This holds for a length
// of 0 and despite keep-alive. With identity the length is the sole framing and the flag stays
// off.
TEST(HeadParser, LengthBesideChunkedClosesTheConnection) {
    struct Case {
        std::string lines;
        bool closeAfterAnswer;
    };
    const Case cases[] = {
        {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", true},
        {"Content-Length: 5\r\nContent-Length: 5\r\nTransfer-Encoding: identity, chunked\r\n",
         true},
        {"Connection: keep-alive\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n", true},
        {"Transfer-Encoding: chunked\r\n", false},
        {"Transfer-Encoding: identity\r\nContent-Length: 5\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.lines));
        HeadParser p;
        HttpRequest r;
        ASSERT_EQ(feedHead(p, r, "POST / HTTP/1.1\r\nHost: h\r\n" + c.lines + "\r\n").status,
                  Status::done);
        EXPECT_EQ(r.options.closeAfterAnswer, c.closeAfterAnswer);
    }
}

TEST(HeadParser, Http2UpgradeForm) {
    HeadParser p;
    HttpRequest r;
    // The parser stops at the first empty line, so "SM" and what follows it stay unread and are
    // left to the code that takes over the connection.
    ASSERT_EQ(feedHead(p, r, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n").status, Status::done);
    EXPECT_TRUE(r.http2Upgrade);
    // Here -1 comes with chunked false, unlike a chunked body, where it comes with chunked true.
    // Code that takes -1 to mean chunked would go wrong on this form.
    EXPECT_EQ(r.declaredLength, -1);
    EXPECT_FALSE(r.chunked);
    EXPECT_TRUE(r.options.closeRequested);
    EXPECT_TRUE(r.options.closeAfterAnswer);
    EXPECT_EQ(r.major, 2);
    EXPECT_EQ(r.minor, 0);

    // Any header line, even one that leaves no field, any other path or
    // protocol spelling, or another method, is an ordinary request.
    for (std::string_view head :
         {"PRI * HTTP/2.0\r\nHost: a\r\n\r\n", "PRI * HTTP/2.0\r\n: x\r\n\r\n",
          "PRI * HTTP/2.00\r\n\r\n", "PRI / HTTP/2.0\r\n\r\n", "pri * HTTP/2.0\r\n\r\n",
          "PRI http://h* HTTP/2.0\r\n\r\n"}) {
        SCOPED_TRACE(testing::PrintToString(head));
        // Parser and record still hold the upgrade form when the first of these heads is fed, so
        // the checks below also prove that the upgrade flag, the length of -1 and both close flags
        // are reset for each head. "HTTP/2.00" has the same numbers as "HTTP/2.0" but not the same
        // spelling, and that is enough to make it ordinary.
        ASSERT_EQ(feedHead(p, r, head).status, Status::done);
        EXPECT_FALSE(r.http2Upgrade);
        EXPECT_EQ(r.declaredLength, 0);
        EXPECT_FALSE(r.options.closeRequested);
        EXPECT_FALSE(r.options.closeAfterAnswer);
    }
}

// A line longer than the read buffer arrives in pieces; the parser must see
// the same head as when each line comes whole, whichever byte a piece ends
// at: inside a field waiting for its continuation, between CR and LF, or in
// the request line whose parts the record views.
TEST(HeadParser, LinesInPiecesParseAsWholeLines) {
    const std::string longValue(9000, 'v');
    // Each head puts the cuts in a different place: a long target, a field continued over two more
    // lines, a long run of leading blanks, a line that is malformed for lack of a colon, and input
    // that ends inside a field. The last two fail, so the comparison covers failures as well.
    const std::string heads[] = {
        "GET /" + std::string(5000, 'p') + " HTTP/1.1\r\nHost: a\r\n\r\n",
        "GET / HTTP/1.1\r\nhost: a\r\nx-long:  " + longValue + " \t\r\n  \t" + longValue +
            "\r\n\tend \r\nX-Next: n\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\n" + std::string(5000, ' ') + "x\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\nno-colon " + longValue + "\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\nX-Cut: " + longValue,
    };
    for (const std::string& head : heads) {
        HeadParser whole;
        HttpRequest want;
        // The whole-line parse is the reference for each piece size. Its parser and record stay
        // alive through the inner loop because want is read on every round.
        const Parsed expected = feedHead(whole, want, head);
        for (std::size_t piece : {1, 2, 4096}) {
            HeadParser p;
            HttpRequest r;
            p.start(r);
            Parsed got;
            std::size_t pos = 0;
            while (got.status == Status::needMore) {
                auto lf = head.find('\n', pos);
                std::size_t end = lf == std::string::npos ? head.size() : lf;
                // Hands over full pieces while more than one piece remains, so the rest of the
                // line, never empty unless the line is, goes to feedLine or feedEnd. "Host: a\r"
                // in pieces of 2 gives three parts and then "\r" for feedLine. That last "\r" must
                // not pass for an empty line: the parser has to join it to the parts before it.
                for (; end - pos > piece; pos += piece)
                    p.feedPart(std::string_view(head).substr(pos, piece));
                if (lf == std::string::npos) {
                    got.status = p.feedEnd(std::string_view(head).substr(pos));
                    pos = head.size();
                } else {
                    got.status = p.feedLine(std::string_view(head).substr(pos, lf - pos));
                    pos = lf + 1;
                }
            }
            SCOPED_TRACE(head.substr(0, 40) + " in pieces of " + std::to_string(piece));
            ASSERT_EQ(got.status, expected.status);
            EXPECT_EQ(p.failure(), whole.failure());
            EXPECT_EQ(pos, expected.consumed);
            EXPECT_EQ(r.target, want.target);
            EXPECT_EQ(r.protocol, want.protocol);
            EXPECT_EQ(fieldsOf(r.headers), fieldsOf(want.headers));
        }
    }
    HeadParser p;
    HttpRequest r;
    ASSERT_EQ(feedHead(p, r, heads[1]).status, Status::done);
    // The loop above only shows that both ways of feeding agree, so this compares with a value
    // written out by hand. The three physical lines lose the blanks at both ends and are joined by
    // single spaces.
    EXPECT_EQ(r.headers.get("X-Long"), longValue + " " + longValue + " end");
}

// Fills as much of the record as possible, by hand and through a first head, and then parses a
// small second head into it. Each check below is for something that the second head does not
// mention or that it sets differently.
TEST(HeadParser, ReusedRecordStartsClean) {
    HeadParser p;
    HttpRequest r;
    // The peer address describes the connection and not one request, so start must leave it alone;
    // the last check of this test reads it back. The port is stored in network byte order, hence
    // htons.
    r.remoteAddress.v6.sin6_family = AF_INET6;
    r.remoteAddress.v6.sin6_addr = in6addr_loopback;
    r.remoteAddress.v6.sin6_port = htons(5678);
    ASSERT_EQ(feedHead(p, r,
                       "POST http://u@t/a%2f?q HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
                       "chunked\r\nTrailer: X\r\nConnection: close\r\n\r\n")
                  .status,
              Status::done);
    r.trailers.add("X", "1");
    // Sets the flags by position. A flag added to the options later would start as false here, and
    // this test would then not notice if it were carried over.
    r.options = {true, true, true, true};
    ASSERT_EQ(feedHead(p, r, "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n").status,
              Status::done);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/");
    EXPECT_EQ(r.url.scheme, "");
    EXPECT_FALSE(r.url.user);
    EXPECT_EQ(r.url.rawPath, "");
    EXPECT_EQ(r.url.rawQuery, "");
    EXPECT_EQ(fieldsOf(r.headers), (Fields{{"Connection", {"keep-alive"}}}));
    EXPECT_EQ(r.host, "");
    EXPECT_EQ(r.declaredLength, 0);
    EXPECT_FALSE(r.chunked);
    EXPECT_FALSE(r.options.closeRequested);
    EXPECT_TRUE(r.trailerNames.empty());
    EXPECT_TRUE(r.trailers.empty());
    // The options are the second head's own, computed as it was parsed.
    EXPECT_TRUE(r.options.keepAlive);
    EXPECT_FALSE(r.options.close);
    EXPECT_FALSE(r.options.closeAfterAnswer);
    EXPECT_EQ(socketAddressText(r.remoteAddress), "[::1]:5678");
}

// On success, consumed counts the bytes up to and including the LF of the empty line: "Host:
// a\r\n\r\n" is 7 + 2 + 2 = 11. Bytes after that line do not count.
struct BlockCase {
    std::string bytes;
    std::optional<std::size_t> consumed;  // nullopt: the block fails
    Fields fields;
};

TEST(HeaderBlock, ParsesBlocks) {
    // An empty line ends the block, but a line holding just a blank is a continuation, so "X-A:
    // one" followed by " " gives the value "one " with the joining space. The rule about ':' looks
    // at the byte right before it: "X-A \t:" has a tab there and passes, while "X-A \t :" has a
    // space and fails. "foo" continued by " : bar" joins to "foo : bar" and fails for the same
    // reason.
    const BlockCase cases[] = {
        {"\r\n", 2, {}},
        {"\n", 1, {}},
        {"Host: a\r\n\r\n", 11, {{"Host", {"a"}}}},
        {"host: a\nX-a: 1\n\n", 16, {{"Host", {"a"}}, {"X-A", {"1"}}}},
        // Later lines of a name append in order; leading and trailing blanks go.
        {"A: 1\r\nb:2\r\na: \t 3 \t\r\n\r\n", 23, {{"A", {"1", "3"}}, {"B", {"2"}}}},
        // A tab before ':' stays in the name, which keeps its bytes
        // uncanonicalised (and fails the name check of a head).
        {"x-a\t: b\r\n\r\n", 11, {{"x-a\t", {"b"}}}},
        {"X-A \t: b\r\n\r\n", 12, {{"X-A \t", {"b"}}}},
        {"  Lead: x\r\n\r\n", 13, {{"Lead", {"x"}}}},
        {": x\r\nA: 1\r\n\r\n", 13, {{"A", {"1"}}}},
        {"   : x\r\n\r\n", 10, {}},
        {"A::b: c\r\n\r\n", 11, {{"A", {":b: c"}}}},
        {"A:\r\n\r\n", 6, {{"A", {""}}}},
        // Continuations: each physical line trimmed, joined with one space.
        {"X-A: one\r\n two\r\n\r\n", 18, {{"X-A", {"one two"}}}},
        {"X-A: one\r\n\t two \r\n   three\r\n\r\n", 30, {{"X-A", {"one two three"}}}},
        {"X-A:\r\n two\r\n\r\n", 14, {{"X-A", {"two"}}}},
        {"X-A: one\r\n \r\n\r\n", 15, {{"X-A", {"one "}}}},
        // Only one CR before the LF belongs to the line end.
        {"A: 1\r\r\n\r\n", 9, {{"A", {"1\r"}}}},
        {"A: \r1\r\n\r\n", 9, {{"A", {"\r1"}}}},
        // The block ends at the first empty line, whatever follows.
        {"A: 1\r\n\r\nB: 2\r\n\r\n", 8, {{"A", {"1"}}}},
        {"foo\r\n\r\n", std::nullopt, {}},
        // A space before ':' is malformed, also where a continuation put it.
        {"Host : a\r\n\r\n", std::nullopt, {}},
        {"Host  :a\r\n\r\n", std::nullopt, {}},
        {"A: 1\r\nX-A \t : b\r\n\r\n", std::nullopt, {}},
        {"foo\r\n : bar\r\n\r\n", std::nullopt, {}},
        {"A: 1\r\nfoo\r\nB: 2\r\n\r\n", std::nullopt, {}},
        {"A: 1\r\n", std::nullopt, {}},
        {"A: 1\r\n\r", std::nullopt, {}},
        {"", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        RequestHeaders h;
        auto consumed = parseHeaderBlock(c.bytes, h);
        ASSERT_EQ(consumed, c.consumed);
        // Fields are compared on success alone. After a failure the headers may already hold the
        // fields read before the bad line, and no row makes a promise about them.
        if (consumed) {
            EXPECT_EQ(fieldsOf(h), c.fields);
        }
    }
}

TEST(HeaderBlock, AddsToExistingFieldsAndReaderRestarts) {
    RequestHeaders h;
    h.add("A", "0");
    ASSERT_TRUE(parseHeaderBlock("A: 1\r\n\r\n", h));
    EXPECT_EQ(fieldsOf(h), (Fields{{"A", {"0", "1"}}}));

    // A field left pending by an abandoned block must not leak into the next.
    HeadParser reader;
    RequestHeaders first, second;
    // startBlock makes the parser read header lines straight away, without a request line before
    // them, while feedLine and the statuses work as they do for a head.
    reader.startBlock(first);
    // The field is held back because the next line might continue it, so at this point it has not
    // reached the headers. That is the state in which a restart could go wrong.
    EXPECT_EQ(reader.feedLine("Stale: x"), Status::needMore);
    reader.startBlock(second);
    EXPECT_EQ(reader.feedLine("B: 2"), Status::needMore);
    EXPECT_EQ(reader.feedLine(""), Status::done);
    // The pending field is dropped on restart, not written to the headers it was read for.
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(fieldsOf(second), (Fields{{"B", {"2"}}}));
}

// Sizes are hexadecimal digits in either case, up to the full range of uint64_t, so failure needs
// nullopt and cannot be a reserved number. A caller that keeps the size in a signed type or adds
// to it has to check the range itself.
TEST(ChunkSizeLine, Values) {
    struct Case {
        std::string line;
        std::optional<uint64_t> size;
    };
    // Blanks and line ends are allowed at the end of the line but not between the size and ';', so
    // "1 \t\r\n" is 1 while "5 ;x" fails. Leading zeros do no harm. "10000000000000000" is 2 to
    // the power of 64, one more than fits, and must fail instead of wrapping round to 0, which
    // would read as the last chunk.
    const Case cases[] = {
        {"5", 5},
        {"5;ext=1", 5},
        {"5;ext=1\r", 5},
        {"a", 10},
        {"Ff", 255},
        {"0", 0},
        {"000000000000000a", 10},
        {"ffffffffffffffff", UINT64_MAX},
        {"1 \t\r\n", 1},
        {"1; a b \t", 1},
        {"10000000000000000", std::nullopt},
        // An empty size is malformed, not the last chunk.
        {"", std::nullopt},
        {"\r", std::nullopt},
        {";x", std::nullopt},
        {" \t", std::nullopt},
        {" 5", std::nullopt},
        {"5 ;x", std::nullopt},
        {"+5", std::nullopt},
        {"-5", std::nullopt},
        {"0x5", std::nullopt},
        {"g", std::nullopt},
        {"5\r\r\n5", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseChunkSizeLine(c.line), c.size) << testing::PrintToString(c.line);
    }
}

// A request with several faults gets the reason that is checked first: the version, then a
// missing, repeated or malformed Host, and after these the header names and values. Rows with two
// faults pin this order down, so moving a check changes the answer clients see.
TEST(CheckRequest, ReasonsInOrder) {
    struct Case {
        std::string head;
        std::optional<std::string_view> reason;
    };
    // The host in an absolute target does not replace the Host line, and 1.0 may leave Host out.
    // "PRI * HTTP/2.00" passes the version check by its numbers although it is not the upgrade
    // form, and as an ordinary request it needs a Host. Values may hold tabs and bytes from 0x80
    // up, but no other control characters and no 0x7f. Some literals are split after a hex escape
    // because the hex digits that follow would otherwise become part of it.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n", std::nullopt},
        {"GET / HTTP/1.1\r\n", "missing required Host header"},
        {"GET http://a/ HTTP/1.1\r\n", "missing required Host header"},
        {"GET / HTTP/3.0\r\n", "unsupported protocol version"},
        {"GET / HTTP/1.0\r\n", std::nullopt},
        {"GET / HTTP/1.1\r\nHost:\r\n", std::nullopt},
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n", "too many Host headers"},
        {"GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n", "too many Host headers"},
        {"GET / HTTP/1.1\r\nHost: a b\r\n", "malformed Host header"},
        {"GET / HTTP/1.1\r\nHost: a\r\r\n", "malformed Host header"},
        {"GET / HTTP/1.1\r\nHost: a/b\r\n", "malformed Host header"},
        {"GET / HTTP/1.1\r\nHost: [::1%25x]:80!$&'()*+,;=_~\r\n", std::nullopt},
        {"GET / HTTP/2.0\r\nHost: a\r\n", "unsupported protocol version"},
        {"GET / HTTP/0.9\r\nHost: a\r\n", "unsupported protocol version"},
        {"GET / HTTP/2.0\r\n", "unsupported protocol version"},
        {"PRI * HTTP/2.0\r\n", std::nullopt},
        {"PRI * HTTP/2.0\r\nX: y\r\n", "missing required Host header"},
        {"PRI * HTTP/2.00\r\nHost: a\r\n", std::nullopt},
        {"PRI / HTTP/2.0\r\nHost: a\r\n", "unsupported protocol version"},
        {"PRI * HTTP/2.1\r\nHost: a\r\n", "unsupported protocol version"},
        {"GET / HTTP/1.1\r\nHost: a\r\nX-A: b\x01\r\n", "invalid header value"},
        {"GET / HTTP/1.1\r\nHost: a\r\nX-A: b\x7f\r\n", "invalid header value"},
        {"GET / HTTP/1.1\r\nHost: a\r\nX-A: b\rc\r\n", "invalid header value"},
        {"GET / HTTP/1.1\r\nHost: a\r\nX-A: b\tc \xff\r\n", std::nullopt},
        // Values of a word and more: a fault in the last, overlapping word or
        // past the first; bytes that only resemble one.
        {"GET / HTTP/1.1\r\nHost: a\r\nX-A: 0123456789abcdef\x7f\r\n", "invalid header value"},
        {"GET / HTTP/1.1\r\nHost: a\r\nX-A: 01234567\x1f"
         "89abcdef\r\n",
         "invalid header value"},
        {"GET / HTTP/1.1\r\nHost: a\r\nX-A: 01234567\t89ab\xff~\x80"
         "defgh\r\n",
         std::nullopt},
        // A field the framing takes out is not judged.
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\x01\r\n",
         std::nullopt},
        {"GET / HTTP/1.1\r\nHost: a\r\nX A: b\r\n", "invalid header name"},
        {"GET / HTTP/1.1\r\nHost: a\r\nX-A\t: b\r\n", "invalid header name"},
        {"GET / HTTP/1.1\r\nHost: a\r\nX\xc3\xa9: b\r\n", "invalid header name"},
        {"GET / HTTP/1.1\r\nX A: b\r\n", "missing required Host header"},
        {"GET / HTTP/1.1\r\nHost: a b\r\nX A: b\r\n", "malformed Host header"},
        {"GET / HTTP/3.0\r\nX A: b\r\n", "unsupported protocol version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.head));
        HeadParser p;
        HttpRequest r;
        // Each head here must parse, even those refused below, which keeps a fault that belongs to
        // checkRequest from being caught earlier under another name.
        ASSERT_EQ(feedHead(p, r, c.head + "\r\n").status, Status::done);
        EXPECT_EQ(checkRequest(r), c.reason);
    }
}

TEST(CheckRequest, ParseDropsHostAndTakesWishesFromFirstConnectionValue) {
    struct Case {
        std::string head;
        bool keepAlive, close;
    };
    // keepAlive is recorded for 1.0 requests and stays false at 1.1, where staying open is the
    // default. Both flags can be set together, as "keep-alive, close" shows. With the lines "x"
    // and "close" both stay false because the first value alone is read, although closeRequested
    // takes account of every line. The two sets of flags can therefore disagree.
    const Case cases[] = {
        {"GET / HTTP/1.0\r\n", false, false},
        {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n", true, false},
        {"GET / HTTP/1.0\r\nConnection: x,keep-alive\r\n", true, false},
        {"GET / HTTP/1.1\r\nConnection: keep-alive\r\n", false, false},
        {"GET / HTTP/1.1\r\nConnection: CLOSE\r\n", false, true},
        {"GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n", true, true},
        {"GET / HTTP/1.1\r\nConnection: x\r\nConnection: close\r\n", false, false},
        {"GET / HTTP/1.1\r\nConnection: closed\r\n", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.head));
        HeadParser p;
        HttpRequest r;
        ASSERT_EQ(feedHead(p, r, c.head + "Host: h\r\n\r\n").status, Status::done);
        EXPECT_FALSE(r.headers.has("Host"));
        EXPECT_EQ(r.host, "h");
        EXPECT_EQ(r.options.keepAlive, c.keepAlive);
        EXPECT_EQ(r.options.close, c.close);
    }
}

// One walk reads both rules from a value: a word delimited by SP, HT or ','
// is a token, but an element is all of what lies between two commas.
TEST(CheckRequest, WishesAreTokensWhereTheLastRequestRuleWantsElements) {
    struct Case {
        std::string version, connection;
        bool wish, closeRequested;
    };
    // "x close" contains the token close but is one element as a whole, so the wish is set and
    // closeRequested is not. At 1.0, "keep-alive x" sets the wish, yet no element equals
    // keep-alive, so the default of closing stands. In "close;q" the ';' delimits nothing, so
    // neither rule finds close. Empty elements, as in ",\t close ,,", are skipped.
    const Case cases[] = {
        {"HTTP/1.1", "x close", true, false},       {"HTTP/1.1", "close x", true, false},
        {"HTTP/1.1", ",\t close ,,", true, true},   {"HTTP/1.1", "x,close;q", false, false},
        {"HTTP/1.0", "keep-alive x", true, true},   {"HTTP/1.0", "x keep-alive ,y", true, true},
        {"HTTP/1.0", " , keep-alive", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version + " / " + c.connection);
        HeadParser p;
        HttpRequest r;
        ASSERT_EQ(feedHead(p, r,
                           "GET / " + c.version + "\r\nConnection: " + c.connection +
                               "\r\nHost: h\r\n\r\n")
                      .status,
                  Status::done);
        // The wish column stands for keepAlive in the 1.0 rows and for close in the 1.1 rows, so
        // each row checks the flag that departs from its version's default.
        EXPECT_EQ(c.version == "HTTP/1.0" ? r.options.keepAlive : r.options.close, c.wish);
        EXPECT_EQ(r.options.closeRequested, c.closeRequested);
    }
}

}  // namespace
}  // namespace staticd

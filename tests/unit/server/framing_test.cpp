/*
 * Pins the decisions of decideFraming() with a table. A row holds the facts about request and
 * answer, the handler's header fields, and the expected decision as a line of words. The test
 * builds a ResponseHeaders from the fields, passes it in by pointer, and compares the text that
 * describe() makes of the result. A second test covers declaredLength and transferEncoding, which
 * that text leaves out.
 */
#include "server/framing.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace staticd {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// One line per decision, so that a table row reads like the head it gives:
// the fields the server adds, the handler fields it drops, and the fate of
// the connection.
std::string describe(const Framing& f) {
    // A wish to drain hides the other members, so such a row says nothing about them. The rows
    // with a bodyRest of drained, unusable or tooLarge show what is decided once the draining has
    // been tried.
    if (f.drainBody) return "drain first";
    std::string out;
    auto word = [&](std::string_view w) {
        if (!out.empty()) out += ' ';
        out += w;
    };
    // Zero is a real length and prints as CL:0; a negative value means that the server adds no
    // length. The words come out in the order of these calls, and expected texts must keep to it.
    if (f.contentLength >= 0) word("CL:" + std::to_string(f.contentLength));
    // Cut to ten characters, which is just "text/plain"; a parameter such as a charset does not
    // show, so the rows cannot catch a change in it.
    if (!f.contentType.empty()) word("CT:" + std::string(f.contentType.substr(0, 10)));
    if (!f.connection.empty()) word("Conn:" + std::string(f.connection));
    if (f.chunked) word("chunked");
    if (!f.date) word("no-date");
    // The drop flags tell what to leave out if present, not what was found: the first row has no
    // handler fields and still expects -TE.
    if (f.dropContentLength) word("-CL");
    if (f.dropContentType) word("-CT");
    if (f.dropConnection) word("-Conn");
    if (f.dropTransferEncoding) word("-TE");
    if (f.lengthConflict) word("conflict");
    if (f.requestTooLarge) word("too-large");
    // Always the last word, so a text other than "drain first" ends in close or keep.
    word(f.closeAfterReply ? "close" : "keep");
    return out;
}

struct Case {
    // Shown only when a row fails. A text that starts with "..." continues the row before it, so
    // the two must stay together.
    const char* what;
    FramingInput in;
    Fields headers;
    std::string expected;
};

// Used with HTTP/1.0 rows only. HTTP/1.1 stays open without it, as the plain get11 rows ending in
// keep show.
constexpr ConnectionOptions keepAlive10{.keepAlive = true};
constexpr ConnectionOptions closeWish{.close = true, .closeRequested = true};

TEST(Framing, DecidesTheHeadAndTheConnection) {
    // Both bases describe a handler that has finished with an empty body, so a row states only
    // what differs from that.
    const FramingInput get11{.http11 = true, .handlerDone = true};
    const FramingInput get10{.handlerDone = true};
    // `in` is a copy, so a row's change does not reach the shared base or the other rows.
    auto with = [](FramingInput in, auto change) {
        change(in);
        return in;
    };
    // How the end of the body is marked decides much of a row. A finished handler with no declared
    // length gets one from firstPiece: "hello" gives CL:5. An unfinished one is chunked on
    // HTTP/1.1 and the connection stays open; HTTP/1.0 has no chunked coding, so there only
    // closing can mark the end, and the same case expects close.
    const Case cases[] = {
        {"a small finished body gets its length and a sniffed type",
         with(get11, [](auto& i) { i.firstPiece = "hello"; }),
         {},
         "CL:5 CT:text/plain -TE keep"},
        {"an empty finished body too", get11, {}, "CL:0 CT:text/plain -TE keep"},
        {"HEAD without body bytes has no length to tell",
         with(get11, [](auto& i) { i.head = true; }),
         {},
         "CT:text/plain keep"},
        {"HEAD with body bytes counts them",
         with(get11, [](auto& i) { i.head = true, i.firstPiece = "x"; }),
         {},
         "CL:1 CT:text/plain keep"},
        {"a body still being written is chunked on HTTP/1.1",
         with(get11, [](auto& i) { i.handlerDone = false; }),
         {{"Content-Type", "a/b"}},
         "chunked -CL keep"},
        {"... and ends with the connection on HTTP/1.0, which says nothing of it",
         with(get10, [](auto& i) { i.handlerDone = false; }),
         {{"Content-Type", "a/b"}},
         "-Conn -TE close"},
        {"a declared length keeps HTTP/1.1 open and drops the handler's coding",
         with(get11, [](auto& i) { i.declaredLength = 3; }),
         {{"Content-Length", "3"}, {"Content-Type", "a/b"}},
         "-TE keep"},
        {"HTTP/1.0 keep-alive with a length is told so",
         with(get10, [](auto& i) { i.options = keepAlive10, i.declaredLength = 3; }),
         {{"Content-Length", "3"}, {"Content-Type", "a/b"}},
         "Conn:keep-alive -TE keep"},
        {"HTTP/1.0 keep-alive without a length closes silently",
         with(get10, [](auto& i) { i.options = keepAlive10, i.handlerDone = false; }),
         {{"Content-Type", "a/b"}},
         "-Conn -TE close"},
        {"HTTP/1.0 keep-alive with a bodiless status stays open",
         with(get10, [](auto& i) { i.options = keepAlive10, i.status = 304; }),
         {},
         "Conn:keep-alive -CL -CT -TE keep"},
        {"the handler's own Connection field stands for the server's keep-alive",
         with(get10, [](auto& i) { i.options = keepAlive10, i.declaredLength = 2; }),
         {{"Connection", "keep-alive"}, {"Content-Length", "2"}, {"Content-Type", "a/b"}},
         "-TE keep"},
        {"... and with a length of its own it undoes the too-large close",
         with(get10,
              [](auto& i) {
                  // Here the too-large mark is an input and not the outcome of a drain. The
                  // handler's keep-alive line together with the length 2 outweighs it, so the text
                  // has no too-large and ends in keep.
                  i.options = keepAlive10, i.declaredLength = 2, i.requestTooLarge = true;
              }),
         {{"Connection", "keep-alive"}, {"Content-Length", "2"}, {"Content-Type", "a/b"}},
         "-TE keep"},
        {"the close wish closes and says so",
         with(get11, [](auto& i) { i.options = closeWish; }),
         {{"Content-Type", "a/b"}},
         "CL:0 Conn:close -Conn -TE close"},
        {"a handler's exact close closes and keeps its line",
         get11,
         {{"Connection", "close"}, {"Content-Type", "a/b"}},
         "CL:0 -TE close"},
        {"a handler's Close does not close",
         get11,
         {{"Connection", "Close"}, {"Content-Type", "a/b"}},
         "CL:0 -TE keep"},
        {"a handler line holding the close token stands for the server's",
         with(get11, [](auto& i) { i.options = closeWish; }),
         {{"Connection", "x, close"}, {"Content-Type", "a/b"}},
         "CL:0 -TE close"},
        {"the preface form closes whatever the answer",
         with(get11, [](auto& i) { i.options.closeAfterAnswer = true; }),
         {{"Content-Type", "a/b"}},
         "CL:0 Conn:close -Conn -TE close"},
        {"304 drops type, length and coding but keeps Date",
         with(get11, [](auto& i) { i.status = 304, i.declaredLength = 5; }),
         {{"Content-Length", "5"}, {"Content-Type", "a/b"}},
         "-CL -CT -TE keep"},
        {"204 drops length and coding, not the type",
         with(get11, [](auto& i) { i.status = 204; }),
         {{"Content-Length", "5"}, {"Content-Type", "a/b"}},
         "-CL -TE keep"},
        {"a 1xx status likewise", with(get11, [](auto& i) { i.status = 103; }), {}, "-CL -TE keep"},
        {"a length beside a coding is logged and the body chunked",
         with(get11, [](auto& i) { i.declaredLength = 7, i.handlerDone = false; }),
         {{"Content-Length", "7"}, {"Transfer-Encoding", "gzip"}},
         "chunked -CL conflict keep"},
        {"... and on HTTP/1.0 keep-alive the earlier keep-alive line stays while closing",
         with(
             get10,
             [](auto& i) { i.options = keepAlive10, i.declaredLength = 7, i.handlerDone = false; }),
         {{"Content-Length", "7"}, {"Transfer-Encoding", "gzip"}},
         "Conn:keep-alive -CL -Conn -TE conflict close"},
        {"identity beside a length is no conflict",
         with(get11, [](auto& i) { i.declaredLength = 7; }),
         {{"Content-Length", "7"}, {"Transfer-Encoding", "identity"}},
         "-TE keep"},
        {"identity without a length ends with the connection",
         with(get11, [](auto& i) { i.handlerDone = false; }),
         {{"Transfer-Encoding", "identity"}},
         "Conn:close -Conn close"},
        {"the handler's chunked is sent once",
         with(get11, [](auto& i) { i.firstPiece = "x"; }),
         {{"Transfer-Encoding", "chunked"}},
         "chunked -CL -TE keep"},
        {"a declared trailer rules out a computed length",
         get11,
         {{"Content-Type", "a/b"}, {"Trailer", "X-Sum"}},
         "chunked -CL keep"},
        {"so does a Trailer: key",
         get11,
         {{"Content-Type", "a/b"}, {"Trailer:X-Sum", "1"}},
         "chunked -CL keep"},
        {"a handler Date replaces the server's",
         get11,
         {{"Content-Type", "a/b"}, {"Date", "x"}},
         "CL:0 no-date -TE keep"},
        {"an unread announced body closes without a drain",
         with(get11, [](auto& i) { i.requestHasBody = true, i.continueUnread = true; }),
         {{"Content-Type", "a/b"}},
         "CL:0 Conn:close -Conn -TE close"},
        {"a request body on a connection that stays open is drained first",
         with(get11, [](auto& i) { i.requestHasBody = true; }),
         {},
         "drain first"},
        {"... not on one that closes anyway",
         with(get11, [](auto& i) { i.requestHasBody = true, i.options = closeWish; }),
         {{"Content-Type", "a/b"}},
         "CL:0 Conn:close -Conn -TE close"},
        {"a drained body keeps the connection",
         with(get11, [](auto& i) { i.requestHasBody = true, i.bodyRest = BodyRest::drained; }),
         {{"Content-Type", "a/b"}},
         "CL:0 -TE keep"},
        {"a body that broke while draining closes it",
         with(get11, [](auto& i) { i.requestHasBody = true, i.bodyRest = BodyRest::unusable; }),
         {{"Content-Type", "a/b"}},
         "CL:0 Conn:close -Conn -TE close"},
        {"a body too large replaces the handler's Connection line",
         with(get11, [](auto& i) { i.requestHasBody = true, i.bodyRest = BodyRest::tooLarge; }),
         {{"Connection", "x"}, {"Content-Type", "a/b"}},
         "CL:0 Conn:close -Conn -TE too-large close"},
        {"... and says so even on HTTP/1.0",
         with(get10,
              [](auto& i) {
                  // The HTTP/1.0 rows with an unfinished body close without a Conn:close. This one
                  // must send it, although the client asked for keep-alive and the length 0 is
                  // known.
                  i.options = keepAlive10, i.requestHasBody = true, i.bodyRest = BodyRest::tooLarge;
              }),
         {{"Content-Type", "a/b"}},
         "CL:0 Conn:close -Conn -TE too-large close"},
    };
    for (const Case& c : cases) {
        // Built anew for each row, so no field carries over to the next one.
        ResponseHeaders h;
        for (const auto& [name, value] : c.headers)
            h.add(name, value);
        // The table is const and its rows hold no headers pointer, so the pointer is set in a
        // copy. `h` has to live until the decision has been turned into text.
        FramingInput in = c.in;
        in.headers = &h;
        EXPECT_EQ(describe(decideFraming(in)), c.expected) << c.what;
    }
}

TEST(Framing, ComputedLengthBecomesTheDeclaredOne) {
    ResponseHeaders h;
    FramingInput in{.http11 = true, .headers = &h, .handlerDone = true, .firstPiece = "abc"};
    // No length was declared, so the 3 is the size of firstPiece, handed back as though the
    // handler had declared it.
    EXPECT_EQ(decideFraming(in).declaredLength, 3);
    // A declared length that frames nothing still limits the writes.
    h.add("Transfer-Encoding", "gzip");
    // `in` points to `h`, so the field just added is seen by the next call without setting the
    // pointer again.
    in.declaredLength = 9;
    const Framing f = decideFraming(in);
    // The 9 comes back unchanged although firstPiece holds three bytes: a declared length takes
    // precedence over a computed one.
    EXPECT_EQ(f.declaredLength, 9);
    EXPECT_EQ(f.transferEncoding, "gzip");
}

}  // namespace
}  // namespace staticd

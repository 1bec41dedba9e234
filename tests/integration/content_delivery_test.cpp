// File answers on the wire: validators, conditional requests, byte ranges and
// multipart/byteranges bodies, against the real binary.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support.h"

namespace staticd::test {
namespace {

// Sun, 06 Nov 1994 08:49:37 GMT
constexpr long fileTime = 784111777;
// The three dates sit one second apart around fileTime, so a test can tell an exact match from an
// earlier or later one at the one-second resolution of HTTP dates.
constexpr std::string_view fileDate = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr std::string_view secondBefore = "Sun, 06 Nov 1994 08:49:36 GMT";
constexpr std::string_view secondAfter = "Sun, 06 Nov 1994 08:49:38 GMT";
// The files have no extension, so their type is sniffed from the content.
constexpr std::string_view textType = "text/plain; charset=utf-8";

// Printable bytes whose value depends on the offset, so a misplaced range shows.
std::string pattern(std::size_t n) {
    std::string s(n, ' ');
    // Seven shares no factor with 26, so each run of 26 bytes holds each letter once, and i / 26
    // shifts every run by one. Offset 0 gives 'a', 1 gives 'h' and 26 gives 'b'. The sequence
    // repeats after 676 bytes.
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return s;
}

// Unlike TempDir's own setMtime, which the tests call with whole seconds, this one also sets the
// nanoseconds, for files whose time has a fraction. A failed ASSERT returns from this helper only;
// the calling test is marked failed but runs on.
void setMtime(const TempDir& dir, std::string_view rel, long seconds, long nanoseconds) {
    // utimensat takes the access time first and the modification time second; both get the same
    // value.
    struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.join(rel).c_str(), times, 0), 0);
}

// A head as the writer lays it out: the handler's lines in name order, then
// Date (masked) and the fields the writer adds itself.
std::string head(std::string_view statusLine, std::string_view lines, std::string_view added = "") {
    // Each header line passed in must bring its own CRLF, since only the status line, the Date
    // line and the closing blank line get theirs here. Which argument a header goes into is part
    // of the check: lines come before Date, added ones after it.
    return std::string(statusLine) + "\r\n" + std::string(lines) + "Date: <date>\r\n" +
           std::string(added) + "\r\n";
}

// The small tree most tests use: f1000 and f100 (1000 and 100 pattern
// bytes), empty, and big (100000 bytes), all dated fileTime.
class ContentDelivery : public ::testing::Test {
  protected:
    // Runs once for the whole suite, so all tests of the fixture share one server and one tree. A
    // test that needs another file adds it under a name of its own and leaves these four as they
    // are, because their sizes and dates appear in other tests' expected texts.
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        dir_->write("f1000", pattern(1000));
        dir_->write("f100", pattern(100));
        dir_->write("empty", "");
        dir_->write("big", pattern(100000));
        // Dating has to follow writing, because a write sets the modification time to the current
        // time.
        for (auto name : {"f1000", "f100", "empty", "big"})
            dir_->setMtime(name, fileTime);
        server_ = new RunningServer(dir_->path());
    }
    // The server goes first, so the tree it serves from still exists while it shuts down.
    static void TearDownTestSuite() {
        delete server_;
        delete dir_;
    }
    // Pass bodyless for a HEAD request: its answer may carry a Content-Length with no bytes behind
    // it, and a reader that trusted the length would wait for them.
    static Response fetchHere(std::string_view req, bool bodyless = false) {
        return fetch(server_->port, req, bodyless);
    }

    // Static because the suite's set-up and tear-down run without a fixture object, while each
    // test gets a new one.
    static TempDir* dir_;
    static RunningServer* server_;
};

TempDir* ContentDelivery::dir_ = nullptr;
RunningServer* ContentDelivery::server_ = nullptr;

TEST_F(ContentDelivery, WholeFile) {
    Response r = fetchHere(get("/f1000"));
    // The head is compared as one text, so an extra header, a missing one or a changed order fails
    // too, not just a wrong value.
    EXPECT_EQ(maskDates(r.head), head("HTTP/1.1 200 OK",
                                      "Accept-Ranges: bytes\r\n"
                                      "Content-Length: 1000\r\n"
                                      "Content-Type: text/plain; charset=utf-8\r\n"
                                      "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"));
    EXPECT_EQ(r.body, pattern(1000));

    Response large = fetchHere(get("/big"));
    EXPECT_EQ(large.header("Content-Length"), "100000");
    EXPECT_EQ(large.body, pattern(100000));
}

// A reader that takes small pieces with pauses keeps the socket full: the
// file then goes out in many partial sends, each resumed by writability, and
// must arrive whole, with the connection ready for the next request.
TEST_F(ContentDelivery, LargeFileReachesASlowReaderWhole) {
    // 8 << 20 is 8388608, the number written out in the Content-Length check below; the two must
    // change together.
    constexpr std::size_t size = 8 << 20;
    // Written while the server is already running, so the file has to be found at request time.
    dir_->write("large", pattern(size));
    const int fd = connectTo(server_->port);
    sendAll(fd, get("/large"));
    std::string got;
    std::size_t bodyAt = std::string::npos;
    // With at most 16384 bytes a read, the answer takes more than 512 reads, each followed by a
    // pause of a millisecond.
    char piece[16384];
    // A stalled answer fails here: each recv waits at most the socket's time-out.
    while (bodyAt == std::string::npos || got.size() < bodyAt + size) {
        const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
        // Zero means the server closed early and a negative value an error or a time-out. Both end
        // the test, which would otherwise loop without progress.
        ASSERT_GT(n, 0) << "after " << got.size() << " bytes";
        got.append(piece, static_cast<std::size_t>(n));
        // The search covers all that has arrived rather than the latest piece, because the blank
        // line that ends the head may be split between two reads. Once found, bodyAt stays fixed
        // and the loop's target becomes the head plus the full file.
        if (bodyAt == std::string::npos && got.find("\r\n\r\n") != std::string::npos)
            bodyAt = got.find("\r\n\r\n") + 4;
        ::usleep(1000);
    }
    EXPECT_NE(got.substr(0, bodyAt).find("Content-Length: 8388608\r\n"), std::string::npos);
    // Comparing through to the end of got also catches surplus bytes after the body. EXPECT_TRUE
    // keeps a mismatch from printing two strings of 8 MiB.
    EXPECT_TRUE(got.compare(bodyAt, std::string::npos, pattern(size)) == 0);
    // A second request on the same socket shows that the long answer ended exactly where its
    // length said: a stray byte would be read as the start of this answer.
    sendAll(fd, get("/f100"));
    auto next = readResponse(fd);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, pattern(100));
    ::close(fd);
}

TEST_F(ContentDelivery, SingleRangeHead) {
    // Both ends of a byte range are inclusive, so 0-0 asks for one byte, the 'a' that pattern puts
    // at offset 0.
    Response r = fetchHere(get("/f1000", "Range: bytes=0-0\r\n"));
    EXPECT_EQ(maskDates(r.head), head("HTTP/1.1 206 Partial Content",
                                      "Accept-Ranges: bytes\r\n"
                                      "Content-Length: 1\r\n"
                                      "Content-Range: bytes 0-0/1000\r\n"
                                      "Content-Type: text/plain; charset=utf-8\r\n"
                                      "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"));
    EXPECT_EQ(r.body, "a");
}

struct RangeCase {
    std::string_view file;
    std::size_t fileSize;
    std::string_view range;
    int status;
    // Empty means the header must be absent, as in a 200 that sends the whole file.
    std::optional<std::string_view> contentRange;
    std::size_t start;  // of the body within the file
    std::size_t length;
};

TEST_F(ContentDelivery, RangesThatYieldOneBody) {
    // An open range runs to the last byte: 990- of 1000 is 990-999, 10 bytes. A suffix counts back
    // from the end: -7 of 100 starts at 93, and -500 is cut to the whole file yet stays a 206. A
    // range past the end is dropped beside a good one, leaving a single plain body. Two ranges
    // that each cover the whole file, or a list with no range in it, give a 200.
    const RangeCase cases[] = {
        {"f1000", 1000, "bytes=0-0", 206, "bytes 0-0/1000", 0, 1},
        {"f1000", 1000, "bytes=990-", 206, "bytes 990-999/1000", 990, 10},
        {"f1000", 1000, "bytes=500-599", 206, "bytes 500-599/1000", 500, 100},
        {"f100", 100, "bytes=-500", 206, "bytes 0-99/100", 0, 100},
        {"f100", 100, "bytes=-7", 206, "bytes 93-99/100", 93, 7},
        {"f100", 100, "bytes=0-1,500-600", 206, "bytes 0-1/100", 0, 2},
        {"f100", 100, "bytes=0-,0-", 200, std::nullopt, 0, 100},
        {"f100", 100, "bytes=", 200, std::nullopt, 0, 100},
        {"f100", 100, "bytes= , ,", 200, std::nullopt, 0, 100},
        // A range beyond the first sendfile-sized piece of a larger file.
        {"big", 100000, "bytes=70000-99998", 206, "bytes 70000-99998/100000", 70000, 29999},
        // An empty file: a suffix range selects nothing and the file is served.
        {"empty", 0, "bytes=-5", 200, std::nullopt, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::string(c.range));
        Response r =
            fetchHere(get("/" + std::string(c.file), "Range: " + std::string(c.range) + "\r\n"));
        EXPECT_EQ(r.status(), c.status);
        // header() yields an optional, so one comparison covers both the expected value and the
        // expected absence.
        EXPECT_EQ(r.header("Content-Range"), c.contentRange);
        EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
        EXPECT_EQ(r.header("Content-Length"), std::to_string(c.length));
        // The expected bytes are cut from a freshly built pattern, so fileSize must match what the
        // fixture wrote. For a 200 the case names start 0 and the full size.
        EXPECT_EQ(r.body, pattern(c.fileSize).substr(c.start, c.length));
    }
}

TEST_F(ContentDelivery, UnsatisfiableRanges) {
    Response r = fetchHere(get("/f100", "Range: bytes=500-\r\n"));
    EXPECT_EQ(maskDates(r.head), head("HTTP/1.1 416 Requested Range Not Satisfiable",
                                      "Content-Range: bytes */100\r\n"
                                      "Content-Type: text/plain; charset=utf-8\r\n"
                                      "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                                      "X-Content-Type-Options: nosniff\r\n",
                                      "Content-Length: 33\r\n"));
    EXPECT_EQ(r.body, "invalid range: failed to overlap\n");

    // A zero-length suffix selects nothing, so it cannot be met either.
    for (auto [file, range, size] :
         {std::tuple{"f100", "bytes=-0", "100"}, {"empty", "bytes=0-", "0"}}) {
        SCOPED_TRACE(range);
        Response z =
            fetchHere(get(std::string("/") + file, std::string("Range: ") + range + "\r\n"));
        EXPECT_EQ(z.status(), 416);
        EXPECT_EQ(z.header("Content-Range"), std::string("bytes */") + size);
        EXPECT_EQ(z.body, "invalid range: failed to overlap\n");
    }
}

TEST_F(ContentDelivery, MalformedRanges) {
    // Each value breaks the syntax in its own way: an end before its start, no numbers, a unit in
    // the wrong case, a doubled minus, one bad element after a good one, and an unknown unit. The
    // good 0-1 does not rescue the list it stands in, unlike a range that is merely out of reach.
    for (std::string_view range :
         {"bytes=5-2", "bytes=abc", "Bytes=0-1", "bytes=--5", "bytes=0-1,x", "items=0-1"}) {
        SCOPED_TRACE(range);
        Response r = fetchHere(get("/f100", "Range: " + std::string(range) + "\r\n"));
        // No Content-Range line here, which sets a range that cannot be parsed apart from one that
        // cannot be met.
        EXPECT_EQ(maskDates(r.head), head("HTTP/1.1 416 Requested Range Not Satisfiable",
                                          "Content-Type: text/plain; charset=utf-8\r\n"
                                          "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                                          "X-Content-Type-Options: nosniff\r\n",
                                          "Content-Length: 14\r\n"));
        EXPECT_EQ(r.body, "invalid range\n");
    }
}

struct Part {
    // A vector of pairs rather than a map, so that order and repeated names survive for the
    // comparison.
    std::vector<std::pair<std::string, std::string>> headers;  // in wire order
    std::string data;
};

// Walks a multipart/byteranges body strictly: every delimiter, every header
// line, each part's data by the length its Content-Range names, and the
// closing delimiter as the very end of the body.
std::optional<std::vector<Part>> parseMultipart(std::string_view body, std::string_view boundary) {
    const std::string delimiter = "--" + std::string(boundary);
    // The first delimiter has no CRLF before it, so it is checked outside the loop, and text ahead
    // of it is refused.
    if (!body.starts_with(delimiter + "\r\n")) return std::nullopt;
    body.remove_prefix(delimiter.size() + 2);
    std::vector<Part> parts;
    // At the top of each round body starts just after a delimiter line, at the first header of a
    // part. The steps at the end of the loop restore this before the next round.
    while (true) {
        Part part;
        // Stays -1 when the part has no Content-Range, which the length check after the headers
        // then refuses.
        long length = -1;
        while (true) {
            auto eol = body.find("\r\n");
            if (eol == std::string_view::npos) return std::nullopt;
            std::string_view line = body.substr(0, eol);
            // Only the view moves, not the bytes, so line stays valid after the prefix is dropped.
            body.remove_prefix(eol + 2);
            // The blank line between headers and data ends the header loop, already consumed.
            if (line.empty()) break;
            auto colon = line.find(": ");
            if (colon == std::string_view::npos) return std::nullopt;
            part.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
            if (line.substr(0, colon) == "Content-Range") {
                long first = 0, last = 0;
                // sscanf needs a terminated string, which a view does not promise, hence the copy.
                // Both numbers must convert; the total after the slash is left to the callers,
                // which compare the header's full text.
                if (std::sscanf(std::string(line.substr(colon + 2)).c_str(), "bytes %ld-%ld/",
                                &first, &last) != 2)
                    return std::nullopt;
                // The last offset is inclusive: 20-29 gives 29 - 20 + 1 = 10 bytes.
                length = last - first + 1;
            }
        }
        // Checked before the cut, because substr would quietly return less when the body is too
        // short, and a negative length would turn into a huge unsigned one.
        if (length < 0 || body.size() < static_cast<std::size_t>(length)) return std::nullopt;
        // Taken by length rather than by searching for the delimiter, so a wrong Content-Range
        // shows up as a missing delimiter right after the data.
        part.data = body.substr(0, static_cast<std::size_t>(length));
        body.remove_prefix(static_cast<std::size_t>(length));
        parts.push_back(std::move(part));
        // The CRLF before a delimiter belongs to the delimiter, not to the part's data.
        if (!body.starts_with("\r\n" + delimiter)) return std::nullopt;
        body.remove_prefix(delimiter.size() + 2);
        // Equality rather than a prefix test: bytes after the closing delimiter make the
        // comparison fail, and the next check then refuses the body.
        if (body == "--\r\n") return parts;
        if (!body.starts_with("\r\n")) return std::nullopt;
        body.remove_prefix(2);
    }
}

// The boundary of a multipart/byteranges Content-Type, checked for its form.
std::string boundaryOf(const Response& r) {
    constexpr std::string_view prefix = "multipart/byteranges; boundary=";
    const std::string type = r.header("Content-Type").value_or("");
    if (!type.starts_with(prefix)) {
        // ADD_FAILURE records the failure without returning, since the ASSERT macros cannot be
        // used in a function that returns a value. The caller goes on with an empty boundary.
        ADD_FAILURE() << "Content-Type " << type;
        return {};
    }
    std::string boundary = type.substr(prefix.size());
    EXPECT_EQ(boundary.size(), 60u);
    EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos) << boundary;
    return boundary;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// The expected headers of one part, in the order parseMultipart collects them: Content-Range
// first, then Content-Type.
Headers partHeaders(std::string_view contentRange, std::string_view type) {
    return {{"Content-Range", std::string(contentRange)}, {"Content-Type", std::string(type)}};
}

TEST_F(ContentDelivery, MultipartExample) {
    Response r = fetchHere(get("/f1000", "Range: bytes=0-9,20-29\r\n"));
    const std::string boundary = boundaryOf(r);
    // The 368 bytes add up from a 62-byte delimiter, two dashes and 60 digits. The first part
    // takes 64 + 31 + 41 + 2 + 10 = 148. The second takes 152, with a CRLF before its delimiter
    // and a Content-Range two characters longer. The closing delimiter with its CRLFs and dashes
    // takes 68.
    EXPECT_EQ(maskDates(r.head), head("HTTP/1.1 206 Partial Content",
                                      "Accept-Ranges: bytes\r\n"
                                      "Content-Length: 368\r\n"
                                      "Content-Type: multipart/byteranges; boundary=" +
                                          boundary +
                                          "\r\n"
                                          "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"));
    const std::string data = pattern(1000);
    EXPECT_EQ(r.body, "--" + boundary +
                          "\r\n"
                          "Content-Range: bytes 0-9/1000\r\n"
                          "Content-Type: text/plain; charset=utf-8\r\n"
                          "\r\n" +
                          data.substr(0, 10) + "\r\n--" + boundary +
                          "\r\n"
                          "Content-Range: bytes 20-29/1000\r\n"
                          "Content-Type: text/plain; charset=utf-8\r\n"
                          "\r\n" +
                          data.substr(20, 10) + "\r\n--" + boundary + "--\r\n");

    // A boundary is made anew for every answer.
    Response again = fetchHere(get("/f1000", "Range: bytes=0-9,20-29\r\n"));
    EXPECT_NE(boundaryOf(again), boundary);
}

struct MultipartCase {
    std::string_view file;
    std::size_t fileSize;
    std::string_view range;
    // Only the parts expected in the answer; a range that selects nothing has no entry.
    std::vector<std::pair<std::size_t, std::size_t>> parts;  // start, length
};

TEST_F(ContentDelivery, MultipartPartsInRequestOrder) {
    // Ranges are neither sorted nor merged: 2-3,0-1 comes back in that order, and a repeated 0-1
    // is sent twice. The -3 of 100 bytes starts at 97. An unreachable 500- in the middle vanishes
    // without a gap, and the two that remain still make a multipart body.
    const MultipartCase cases[] = {
        {"f100", 100, "bytes=0-1,2-3", {{0, 2}, {2, 2}}},
        {"f100", 100, "bytes=2-3,0-1", {{2, 2}, {0, 2}}},
        {"f100", 100, "bytes=0-1,0-1,-3", {{0, 2}, {0, 2}, {97, 3}}},
        {"f100", 100, "bytes=0-1,500-,2-3", {{0, 2}, {2, 2}}},
        // Parts larger than any copy buffer, the second before the first.
        {"big", 100000, "bytes=50000-99999,10-40009", {{50000, 50000}, {10, 40000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        Response r =
            fetchHere(get("/" + std::string(c.file), "Range: " + std::string(c.range) + "\r\n"));
        EXPECT_EQ(r.status(), 206);
        // In a multipart answer the ranges are named inside the parts, so the outer head must not
        // carry one.
        EXPECT_EQ(r.header("Content-Range"), std::nullopt);
        EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
        auto parts = parseMultipart(r.body, boundaryOf(r));
        // Fatal, because parts is dereferenced next; the count check after it guards the indexing
        // in the loop.
        ASSERT_TRUE(parts.has_value()) << r.body.substr(0, 400);
        ASSERT_EQ(parts->size(), c.parts.size());
        const std::string data = pattern(c.fileSize);
        for (std::size_t i = 0; i < c.parts.size(); ++i) {
            auto [start, length] = c.parts[i];
            // The length is turned back into an inclusive end: start 97 and length 3 give bytes
            // 97-99/100.
            const std::string range = "bytes " + std::to_string(start) + "-" +
                                      std::to_string(start + length - 1) + "/" +
                                      std::to_string(c.fileSize);
            EXPECT_EQ((*parts)[i].headers, partHeaders(range, textType)) << i;
            EXPECT_EQ((*parts)[i].data, data.substr(start, length)) << i;
        }
    }
}

// The head of a multipart answer with its boundary masked.
std::string maskBoundary(const Response& r) {
    std::string h = r.head;
    auto at = h.find("boundary=");
    // The 9 is the length of "boundary=". Masking lets the heads of two answers to the same ranges
    // be compared, although each has its own boundary, and boundaryOf checks the form on the way.
    // A head without a boundary passes through with only its date masked.
    if (at != std::string::npos) h.replace(at + 9, boundaryOf(r).size(), "*");
    return maskDates(h);
}

// HEAD answers like GET without a body: the GET that follows on the same
// connection is read right after the HEAD's head. If-Range is consulted for
// GET only, so a HEAD keeps its range whatever If-Range says.
TEST_F(ContentDelivery, HeadWithRange) {
    for (std::string_view range : {"bytes=0-9", "bytes=0-9,20-29", "bytes=2000-", "bytes=abc"}) {
        SCOPED_TRACE(range);
        const std::string rangeLine = "Range: " + std::string(range) + "\r\n";
        int fd = connectTo(server_->port);
        // Both requests leave in one write. The If-Range date is a second off, which would turn a
        // GET into a full 200, so equal heads show that HEAD ignored it.
        sendAll(fd, request("HEAD", "/f1000",
                            rangeLine + "If-Range: Sun, 06 Nov 1994 08:49:38 GMT\r\n") +
                        request("GET", "/f1000", rangeLine));
        // The flag makes the reader stop after the head. Had the server sent a body with it, those
        // bytes would be taken for the start of the GET's answer.
        auto headAnswer = readResponse(fd, true);
        auto getAnswer = readResponse(fd);
        ::close(fd);
        ASSERT_TRUE(headAnswer && getAnswer);
        EXPECT_EQ(maskBoundary(*headAnswer), maskBoundary(*getAnswer));
        // Only the two satisfiable ranges in the list begin with bytes=0; the one past the end and
        // the malformed one give 416.
        EXPECT_EQ(headAnswer->status(), range.starts_with("bytes=0") ? 206 : 416);
    }

    Response single = fetchHere(request("HEAD", "/f1000", "Range: bytes=0-9\r\n"), true);
    EXPECT_EQ(maskDates(single.head), head("HTTP/1.1 206 Partial Content",
                                           "Accept-Ranges: bytes\r\n"
                                           "Content-Length: 10\r\n"
                                           "Content-Range: bytes 0-9/1000\r\n"
                                           "Content-Type: text/plain; charset=utf-8\r\n"
                                           "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"));
    // The same 368 as in the GET example: HEAD has to announce the full multipart length without
    // sending any of it.
    Response several = fetchHere(request("HEAD", "/f1000", "Range: bytes=0-9,20-29\r\n"), true);
    EXPECT_EQ(maskBoundary(several), head("HTTP/1.1 206 Partial Content",
                                          "Accept-Ranges: bytes\r\n"
                                          "Content-Length: 368\r\n"
                                          "Content-Type: multipart/byteranges; boundary=*\r\n"
                                          "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"));
}

TEST_F(ContentDelivery, IfRange) {
    dir_->write("frac", pattern(1000));
    // Half a second past fileTime, which the file's Last-Modified cannot express.
    setMtime(*dir_, "frac", fileTime, 500000000);
    struct Case {
        std::string_view file;
        std::string_view ifRange;
        int status;
    };
    // If-Range asks for equality, not for "not newer": a date one second later than the file's
    // gives the whole file just as an earlier one does. The two older HTTP date forms name the
    // same second and match. A value that cannot be read as a date counts as no match, not as an
    // error.
    const Case cases[] = {
        {"f1000", fileDate, 206},
        // The same second as a modification time with a fraction.
        {"frac", fileDate, 206},
        {"f1000", secondAfter, 200},
        {"f1000", secondBefore, 200},
        {"f1000", "Sunday, 06-Nov-94 08:49:37 GMT", 206},
        {"f1000", "Sun Nov  6 08:49:37 1994", 206},
        {"f1000", "not a date", 200},
        // An entity tag can never match when the response has no Etag.
        {"f1000", "\"v1\"", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::string(c.ifRange));
        Response r =
            fetchHere(get("/" + std::string(c.file),
                          "Range: bytes=0-9\r\nIf-Range: " + std::string(c.ifRange) + "\r\n"));
        EXPECT_EQ(r.status(), c.status);
        // The body is checked with the status, so a 206 must bring exactly the first 10 bytes and
        // a 200 all 1000.
        EXPECT_EQ(r.body, pattern(1000).substr(0, c.status == 206 ? 10 : 1000));
    }
}

// Compared as a whole, this also requires that a 304 carry no length, type or Accept-Ranges line.
const std::string notModifiedHead =
    head("HTTP/1.1 304 Not Modified", "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n");
// A 412 has an empty body; its length and type are among the fields added after Date.
const std::string failedHead =
    head("HTTP/1.1 412 Precondition Failed", "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n",
         "Content-Length: 0\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n");

struct ConditionalCase {
    std::string_view method;
    // Zero or more complete header lines, each with its CRLF, placed in the request as they are.
    std::string conditions;
    int status;
};

// Checks many conditions by status alone; the exact heads are compared separately by the tests.
// The target must be a file of 1000 bytes, because that is the size expected of each 200 that has
// a body.
void expectConditionalAnswers(int port, std::string_view target,
                              std::initializer_list<ConditionalCase> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.conditions);
        // Derived from the method, so a HEAD case in a table needs no flag of its own.
        const bool bodyless = c.method == "HEAD";
        Response r = fetch(port, request(c.method, target, c.conditions), bodyless);
        EXPECT_EQ(r.status(), c.status);
        if (c.status == 200 && !bodyless) {
            EXPECT_EQ(r.body.size(), 1000u);
        }
    }
}

TEST_F(ContentDelivery, ConditionalAnswersWithoutEtag) {
    EXPECT_EQ(maskDates(fetchHere(get("/f1000", "If-None-Match: *\r\n")).head), notModifiedHead);
    EXPECT_EQ(
        maskDates(
            fetchHere(get("/f1000", "If-Modified-Since: " + std::string(fileDate) + "\r\n")).head),
        notModifiedHead);
    // The same matching condition that gives a GET 304 fails a POST with 412, since "not modified"
    // is an answer for GET and HEAD only.
    EXPECT_EQ(maskDates(fetchHere(request("POST", "/f1000", "If-None-Match: *\r\n")).head),
              failedHead);
    EXPECT_EQ(maskDates(fetchHere(get("/f1000",
                                      "If-Unmodified-Since: " + std::string(secondBefore) + "\r\n"))
                            .head),
              failedHead);

    const std::string ims = "If-Modified-Since: " + std::string(fileDate) + "\r\n";
    // If-Modified-Since counts for GET and HEAD only, so POST and PUT with it get the file, and an
    // unreadable date is ignored. With no Etag on the answer, a named tag in If-Match cannot match
    // and fails, while * is met by the file's mere existence.
    expectConditionalAnswers(
        server_->port, "/f1000",
        {
            {"HEAD", "If-None-Match: *\r\n", 304},
            {"HEAD", ims, 304},
            {"GET", "If-Modified-Since: " + std::string(secondBefore) + "\r\n", 200},
            {"GET", "If-Modified-Since: " + std::string(secondAfter) + "\r\n", 304},
            {"GET", "If-Modified-Since: garbage\r\n", 200},
            {"POST", ims, 200},
            {"PUT", ims, 200},
            {"GET", "If-Unmodified-Since: " + std::string(fileDate) + "\r\n", 200},
            {"GET", "If-Match: \"x\"\r\n", 412},
            {"GET", "If-Match: *\r\n", 200},
            // If-Match decides, so If-Unmodified-Since is not read.
            {"GET", "If-Match: *\r\nIf-Unmodified-Since: " + std::string(secondBefore) + "\r\n",
             200},
            // A true If-None-Match leaves If-Modified-Since unread.
            {"GET", "If-None-Match: \"x\"\r\n" + ims, 200},
            {"GET", "If-None-Match: \"x\", *\r\n", 304},
            // Only the first header line of a name counts.
            {"GET", "If-None-Match: \"x\"\r\nIf-None-Match: *\r\n", 200},
        });

    // The fraction of a second does not make the file newer than its Last-Modified.
    dir_->write("frac2", pattern(1000));
    // The last nanosecond of the same second: compared unrounded, the file would be newer than the
    // date it was served with, and a client sending that date back would get the file again.
    setMtime(*dir_, "frac2", fileTime, 999999999);
    expectConditionalAnswers(server_->port, "/frac2", {{"GET", ims, 304}});
}

TEST_F(ContentDelivery, EpochFileIsUndated) {
    dir_->write("epoch", pattern(1000));
    // Time zero is treated as "no modification time", so the head below has no Last-Modified line.
    dir_->setMtime("epoch", 0);
    Response r = fetchHere(get("/epoch"));
    EXPECT_EQ(maskDates(r.head), head("HTTP/1.1 200 OK",
                                      "Accept-Ranges: bytes\r\n"
                                      "Content-Length: 1000\r\n"
                                      "Content-Type: text/plain; charset=utf-8\r\n"));
    // If the epoch were used as a date, the first case would be a 304 and the third, one second
    // before it, a 412. Both give 200 because the two conditions are skipped for an undated file.
    expectConditionalAnswers(
        server_->port, "/epoch",
        {
            {"GET", "If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\n", 200},
            {"GET", "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n", 200},
            {"GET", "If-Unmodified-Since: Wed, 31 Dec 1969 23:59:59 GMT\r\n", 200},
            // The epoch is still a date for If-Range.
            {"GET", "Range: bytes=0-9\r\nIf-Range: Thu, 01 Jan 1970 00:00:00 GMT\r\n", 206},
        });
}

TEST(ContentDeliveryAdded, EtagDrivesTheTagConditions) {
    TempDir dir;
    dir.write("f", pattern(1000));
    dir.setMtime("f", fileTime);
    // The tag exists only because the option adds it to the answers, so these tests run a server
    // of their own. It is declared after dir and is therefore destroyed first, while its tree
    // still exists.
    RunningServer server(dir.path(), {"-appendHeader", "Etag:\"v1\""});

    // With an Etag on the answer, the 304 leaves Last-Modified out, unlike the 304 for an untagged
    // file.
    EXPECT_EQ(maskDates(fetch(server.port, get("/f", "If-None-Match: \"v1\"\r\n")).head),
              head("HTTP/1.1 304 Not Modified", "Etag: \"v1\"\r\n"));
    // If-Match compares strongly: the weak form W/"v1" does not match "v1", although If-None-Match
    // accepts the same pair in the table below.
    EXPECT_EQ(maskDates(fetch(server.port, get("/f", "If-Match: W/\"v1\"\r\n")).head),
              head("HTTP/1.1 412 Precondition Failed",
                   "Etag: \"v1\"\r\n"
                   "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n",
                   "Content-Length: 0\r\n"
                   "Content-Type: text/plain; charset=utf-8\r\n"));
    EXPECT_EQ(maskDates(fetch(server.port, get("/f", "If-Match: \"v1\"\r\n")).head),
              head("HTTP/1.1 200 OK",
                   "Accept-Ranges: bytes\r\n"
                   "Content-Length: 1000\r\n"
                   "Content-Type: text/plain; charset=utf-8\r\n"
                   "Etag: \"v1\"\r\n"
                   "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"));

    // If-None-Match compares weakly, If-Range strongly, so W/"v1" gives a 304 in one and the whole
    // file in the other. Empty elements and a trailing comma in a tag list are skipped: the search
    // goes on past ,, and still finds "v1".
    expectConditionalAnswers(server.port, "/f",
                             {
                                 {"GET", "If-None-Match: W/\"v1\"\r\n", 304},
                                 {"HEAD", "If-None-Match: \"v1\"\r\n", 304},
                                 {"POST", "If-None-Match: \"v1\"\r\n", 412},
                                 {"GET", "If-None-Match: \"v2\"\r\n", 200},
                                 {"GET", "If-None-Match: \"a\",, \"v1\",\r\n", 304},
                                 {"GET", "If-None-Match: \"a\", ,\"b\",\r\n", 200},
                                 {"GET", "If-Match: \"v2\"\r\n", 412},
                                 {"GET", "If-Match: \"v2\", \"v1\"\r\n", 200},
                                 {"GET", "Range: bytes=0-9\r\nIf-Range: \"v1\"\r\n", 206},
                                 {"GET", "Range: bytes=0-9\r\nIf-Range: W/\"v1\"\r\n", 200},
                                 {"GET", "Range: bytes=0-9\r\nIf-Range: \"v2\"\r\n", 200},
                             });
}

TEST(ContentDeliveryAdded, ContentEncodingLeavesTheLengthToTheWriter) {
    TempDir dir;
    dir.write("f", pattern(1000));
    dir.setMtime("f", fileTime);
    dir.write("big", pattern(100000));
    // Only the header claims gzip; the bytes stay as they are in the file, so bodies can still be
    // compared with pattern.
    RunningServer server(dir.path(), {"-appendHeader", "Content-Encoding:gzip"});

    Response whole = fetch(server.port, get("/f"));
    EXPECT_EQ(maskDates(whole.head), head("HTTP/1.1 200 OK",
                                          "Accept-Ranges: bytes\r\n"
                                          "Content-Encoding: gzip\r\n"
                                          "Content-Type: text/plain; charset=utf-8\r\n"
                                          "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n",
                                          "Transfer-Encoding: chunked\r\n"));
    EXPECT_EQ(whole.body, pattern(1000));

    Response one = fetch(server.port, get("/f", "Range: bytes=5-9\r\n"));
    EXPECT_EQ(one.status(), 206);
    // A single range loses its length too, though its 5 bytes are known from 5-9; the end of the
    // body is marked by chunking instead.
    EXPECT_EQ(one.header("Content-Length"), std::nullopt);
    EXPECT_EQ(one.header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(one.body, pattern(1000).substr(5, 5));

    // A small multipart body fits the writer's buffer, so the writer counts
    // it itself: its Content-Length comes after Date, among the added fields.
    Response small = fetch(server.port, get("/f", "Range: bytes=0-9,20-29\r\n"));
    EXPECT_EQ(maskBoundary(small), head("HTTP/1.1 206 Partial Content",
                                        "Accept-Ranges: bytes\r\n"
                                        "Content-Encoding: gzip\r\n"
                                        "Content-Type: multipart/byteranges; boundary=*\r\n"
                                        "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n",
                                        "Content-Length: 368\r\n"));

    // Two parts of 10000 bytes each, too much for the buffer that let the small answer be counted,
    // so this one goes out chunked.
    Response large = fetch(server.port, get("/big", "Range: bytes=0-9999,20000-29999\r\n"));
    EXPECT_EQ(large.status(), 206);
    EXPECT_EQ(large.header("Content-Length"), std::nullopt);
    EXPECT_EQ(large.header("Transfer-Encoding"), "chunked");
    auto parts = parseMultipart(large.body, boundaryOf(large));
    ASSERT_TRUE(parts.has_value());
    ASSERT_EQ(parts->size(), 2u);
    EXPECT_EQ((*parts)[0].data, pattern(100000).substr(0, 10000));
    EXPECT_EQ((*parts)[1].data, pattern(100000).substr(20000, 10000));
}

TEST(ContentDeliveryAdded, NotModifiedDropsAddedTypeAndLength) {
    TempDir dir;
    dir.write("f", pattern(1000));
    dir.setMtime("f", fileTime);
    for (std::string_view added : {"Content-Type:text/x-test", "Content-Length:5"}) {
        SCOPED_TRACE(added);
        // One server for each added header, so that neither can hide the effect of the other.
        RunningServer server(dir.path(), {"-appendHeader", std::string(added)});
        for (std::string_view condition :
             {"If-None-Match: *\r\n", "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n"}) {
            // The expected head is the one from the server without added headers, so both the
            // added type and the added length must be gone.
            EXPECT_EQ(maskDates(fetch(server.port, get("/f", condition)).head), notModifiedHead);
        }
        // File answers replace an added length with their own.
        Response whole = fetch(server.port, get("/f"));
        // Had the added 5 been kept, the client would stop after 5 of the 1000 bytes.
        EXPECT_EQ(whole.header("Content-Length"), "1000");
        EXPECT_EQ(whole.body, pattern(1000));
    }
}

TEST(ContentDeliveryAdded, AddedTypeIsThePartType) {
    TempDir dir;
    dir.write("f", pattern(1000));
    RunningServer server(dir.path(), {"-appendHeader", "Content-Type:text/x-test"});
    Response r = fetch(server.port, get("/f", "Range: bytes=0-9,20-29\r\n"));
    EXPECT_EQ(r.status(), 206);
    auto parts = parseMultipart(r.body, boundaryOf(r));
    ASSERT_TRUE(parts.has_value());
    ASSERT_EQ(parts->size(), 2u);
    // The added type moves into the parts, while the outer head still says multipart/byteranges,
    // which boundaryOf requires.
    EXPECT_EQ((*parts)[0].headers, partHeaders("bytes 0-9/1000", "text/x-test"));
    EXPECT_EQ((*parts)[1].headers, partHeaders("bytes 20-29/1000", "text/x-test"));
    // The length has to follow the type in use: text/x-test is 14 characters shorter than the
    // sniffed type, so two parts make the body 28 bytes shorter, 340 instead of 368.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
}

}  // namespace
}  // namespace staticd::test

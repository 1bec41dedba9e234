// The file server end to end: canonical-URL redirects, index pages,
// listings, links, odd paths, special files and permissions.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/http_date.h"
#include "support.h"

namespace staticd::test {
namespace {

constexpr long someTime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
// Different from someTime, so that a link's own time and that of its target can be told apart.
constexpr long otherTime = 1000000000;

// Both arguments must already be escaped, the target for a URL and the text for HTML; nothing is
// converted here.
std::string entry(std::string_view target, std::string_view text) {
    return "<a href=\"" + std::string(target) + "\">" + std::string(text) + "</a>\n";
}

// Without lines this gives 6 + 7 = 13 bytes, the length expected for every empty directory below.
std::string listing(const std::vector<std::string>& lines) {
    std::string out = "<pre>\n";
    for (auto& l : lines)
        out += l;
    return out + "</pre>\n";
}

// Heads are compared byte for byte, so the place of each line counts: added goes between
// Last-Modified and Date and has to bring its own line end.
std::string listingHead(std::size_t length, long mtime, std::string_view added = "") {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nLast-Modified: " +
           formatHttpDate(mtime) + "\r\n" + std::string(added) +
           "Date: <date>\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// before lands between Content-Type and X-Content-Type-Options, after between that and Date. Both
// are whole lines with their line ends. The length is that of the message including its newline,
// such as 14 for "403 Forbidden".
std::string errorHead(std::string_view statusLine, std::size_t length, std::string_view before = "",
                      std::string_view after = "") {
    return "HTTP/1.1 " + std::string(statusLine) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\n" + std::string(before) +
           "X-Content-Type-Options: nosniff\r\n" + std::string(after) +
           "Date: <date>\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Sets the directory the server process starts in, against which a relative root is resolved.
ServerOptions inDir(const std::string& dir) {
    ServerOptions o;
    o.workDir = dir;
    return o;
}

ServerOptions asNobody() {
    ServerOptions o;
    o.unprivileged = true;
    return o;
}

// Binding creates the file, and closing the descriptor leaves it behind with nobody listening. The
// ASSERT macros need a void function and return only from this one, so the caller's setup goes on
// after a failure here.
void makeSocketFile(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Strictly less, so that at least one zero byte of the cleared array remains after the copied
    // path as its terminator.
    ASSERT_LT(path.size(), sizeof a.sun_path);
    std::memcpy(a.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
}

// One tree under base/root, served with an added header; base also holds a
// file beside the root and outside holds a link target outside the tree.
class StaticFiles : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        base = std::make_unique<TempDir>();
        outside = std::make_unique<TempDir>();
        TempDir& t = *base;
        t.mkdir("root");
        t.write("secret.txt", "beside the root\n");
        outside->write("far.txt", "far away\n");

        auto r = [](std::string_view rel) { return "root/" + std::string(rel); };
        // Directory names that need care in a redirect: a line break, URL delimiters, a literal
        // %41 that must not be decoded twice, a byte that is not valid UTF-8, and a colon.
        for (auto d : {"docs", "a", "a/b", "a/b/c", "sub", "my dir", "x\ny", "dir#hash", "dir?q",
                       "dir%41", "caf\xc3\xa9", "lat\xe9", "a:b", "R&D"})
            t.mkdir(r(d));
        t.write(r("h#1.txt"), "");
        t.write(r("f:g.txt"), "");
        t.write(r("sub/index.html"), "<p>sub</p>\n");
        t.write(r("notes.txt"), "some notes\n");
        t.setMtime(r("notes.txt"), otherTime);

        t.mkdir(r("two"));
        t.write(r("two/a.txt"), "a");
        t.mkdir(r("two/sub"));

        t.mkdir(r("order"));
        // Created out of order, so that the sorted listing cannot come from the order of creation.
        for (auto n : {"b", "a.txt", "a b", "a", "_x", "B"})
            t.write(r("order/") + n, "");
        t.mkdir(r("order2"));
        // This pair tells apart sorting by bare name and sorting by displayed name, since "-"
        // comes before "/" in ASCII.
        t.write(r("order2/a-b"), "");
        t.mkdir(r("order2/a"));

        t.mkdir(r("esc"));
        // Each file holds its own name, so that following a link from the listing shows whether it
        // led to the right entry.
        for (auto n : {"my file.txt", "a<b.txt", "R&D.txt", "why?.txt", "c#.txt", "100%.txt",
                       "x\"y", "a:b", "*", "caf\xc3\xa9", ".profile", "a&copy.txt", "x&lt;y.txt",
                       "lat\xe9", "%41", "back\\slash"})
            t.write(r("esc/") + n, std::string(n) + "\n");
        t.mkdir(r("esc/it's"));
        t.mkdir(r("esc/d&amp"));
        // Kept apart from esc, which already has a file called *.
        t.mkdir(r("escdir"));
        t.mkdir(r("escdir/*"));

        t.mkdir(r("epoch"));

        t.mkdir(r("links"));
        // The name ends in .html while the target is a .txt file, so the type sent reveals which
        // name decides it.
        t.symlink("../notes.txt", r("links/page.html"));
        t.symlink("../docs", r("links/ldir"));
        t.symlink("nowhere", r("links/dangling"));
        // The two links point at each other and never resolve.
        t.symlink("loop2", r("links/loop1"));
        t.symlink("loop1", r("links/loop2"));
        t.symlink(outside->join("far.txt"), r("links/outside.txt"));
        // This has to act on the link itself. Set through the link, it would overwrite the time of
        // notes.txt, and the SymbolicLinks test would no longer find otherTime.
        t.setMtime(r("links/page.html"), someTime);

        t.mkdir(r("idxdir"));
        t.mkdir(r("idxdir/index.html"));
        t.write(r("idxdir/index.html/inner.txt"), "");
        t.mkdir(r("idxdangling"));
        t.symlink("nowhere", r("idxdangling/index.html"));
        t.write(r("idxdangling/z"), "");

        t.mkdir(r("special"));
        ASSERT_EQ(::mkfifo(t.join(r("special/fifo")).c_str(), 0644), 0);
        makeSocketFile(t.join(r("special/sock")));

        // Times come after the filling, because creating an entry updates the time of its
        // directory. idxdir itself is left out on purpose of no fixed time; only the index
        // directory inside it has one.
        for (auto d : {"docs", "two", "order", "order2", "esc", "escdir", "links", "idxdangling",
                       "idxdir/index.html"})
            t.setMtime(r(d), someTime);
        t.setMtime(r("epoch"), 0);

        server = std::make_unique<RunningServer>(
            t.join("root"), std::vector<std::string>{"-appendHeader", "X-My-Header:v"});
    }
    static void TearDownTestSuite() {
        // The server stops before the trees it reads from are removed.
        server.reset();
        outside.reset();
        base.reset();
    }
    // extra takes complete header lines, each with its line end.
    static Response ask(std::string_view target, std::string_view extra = "") {
        return fetch(server->port, get(target, extra));
    }

    static std::unique_ptr<TempDir> base;
    static std::unique_ptr<TempDir> outside;
    static std::unique_ptr<RunningServer> server;
};

std::unique_ptr<TempDir> StaticFiles::base;
std::unique_ptr<TempDir> StaticFiles::outside;
std::unique_ptr<RunningServer> StaticFiles::server;

// The configured header as a full line, ready to be placed into an expected head.
constexpr std::string_view added = "X-My-Header: v\r\n";

TEST_F(StaticFiles, CanonicalUrlRedirects) {
    struct Case {
        std::string_view method;
        std::string_view target;
        std::string_view location;
    };
    // Locations are relative to the request. A directory without its slash gets its last segment
    // plus "/", so /a/b/c gives c/. A file with a slash gets "../" plus its name. A path ending in
    // /index.html gives "./", even at the root, where no such file exists. An empty query is
    // dropped here, while the router's cleaning redirect keeps the question mark. /f:g.txt/ needs
    // no "./" because "../" already stands before the colon.
    const Case cases[] = {
        {"GET", "/docs", "docs/"},
        {"GET", "/docs?x=1&y=2", "docs/?x=1&y=2"},
        {"GET", "/docs?", "docs/"},
        {"GET", "/a/b/c", "c/"},
        {"GET", "/notes.txt/", "../notes.txt"},
        {"GET", "/notes.txt/?v=2", "../notes.txt?v=2"},
        {"GET", "/index.html", "./"},
        {"GET", "/sub/index.html", "./"},
        {"GET", "/sub/index.html?lang=en", "./?lang=en"},
        {"GET", "/sub/index.html/", "../index.html"},
        {"GET", "/my%20dir", "my%20dir/"},
        {"GET", "/x%0Ay", "x%0Ay/"},
        // Names that only reach their object escaped; "&" needs no escape in
        // a header, and a colon in the first segment would read as a scheme.
        {"GET", "/dir%23hash", "dir%23hash/"},
        {"GET", "/dir%3Fq", "dir%3Fq/"},
        {"GET", "/dir%2541", "dir%2541/"},
        {"GET", "/caf%C3%A9", "caf%C3%A9/"},
        {"GET", "/lat%E9", "lat%E9/"},
        {"GET", "/a:b", "./a:b/"},
        {"GET", "/R&D", "R&D/"},
        {"GET", "/h%231.txt/", "../h%231.txt"},
        {"GET", "/f:g.txt/", "../f:g.txt"},
        {"GET", "/dir%23hash?q=%41&r=\xe9", "dir%23hash/?q=%41&r=\xe9"},
        // A raw query reaches the wire screened: a CR as a space, an end blank trimmed.
        {"GET", "/docs?a\rb\tc", "docs/?a b\tc"},
        {"GET", "/docs?q\t", "docs/?q"},
        {"GET", "/links/ldir", "ldir/"},
        {"POST", "/docs", "docs/"},
        {"DELETE", "/notes.txt/", "../notes.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
        Response r = fetch(server->port, std::string(c.method) + " " + std::string(c.target) +
                                             " HTTP/1.1\r\nHost: t\r\n\r\n");
        // Unlike the cleaning redirects, these carry the added header and have no note, for GET as
        // for POST and DELETE.
        EXPECT_EQ(maskDates(r.head), "HTTP/1.1 301 Moved Permanently\r\nLocation: " +
                                         std::string(c.location) + "\r\n" + std::string(added) +
                                         "Date: <date>\r\nContent-Length: 0\r\n"
                                         "Content-Type: text/plain; charset=utf-8\r\n\r\n");
        EXPECT_EQ(r.body, "");
    }
}

// The redirect to "./" applies only to the exact lower-case name. Any other spelling is looked up
// as an ordinary file, and none exists here.
TEST_F(StaticFiles, IndexPageComparisonIsCaseSensitive) {
    Response r = ask("/INDEX.HTML");
    EXPECT_EQ(r.status(), 404);
    EXPECT_FALSE(r.header("Location"));
}

TEST_F(StaticFiles, IndexPageIsServedAtTheDirectoryUrl) {
    Response r = ask("/sub/");
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.header("X-My-Header"), "v");
    EXPECT_EQ(r.body, "<p>sub</p>\n");
}

// The listing shows what is inside index.html, not the entry index.html itself, and Last-Modified
// is the time of that inner directory.
TEST_F(StaticFiles, IndexThatIsADirectoryIsListed) {
    Response r = ask("/idxdir/");
    std::string body = listing({entry("inner.txt", "inner.txt")});
    EXPECT_EQ(maskDates(r.head), listingHead(body.size(), someTime, added));
    EXPECT_EQ(r.body, body);
}

// An index that cannot be opened is passed over without an error, and its name still appears among
// the entries.
TEST_F(StaticFiles, DanglingIndexLeavesTheDirectoryListed) {
    Response r = ask("/idxdangling/");
    EXPECT_EQ(r.body, listing({entry("index.html", "index.html"), entry("z", "z")}));
}

TEST_F(StaticFiles, EmptyDirectoryListing) {
    Response r = ask("/docs/");
    EXPECT_EQ(maskDates(r.head), listingHead(13, someTime, added));
    EXPECT_EQ(r.body, "<pre>\n</pre>\n");

    // HEAD does the same work and withholds only the body.
    Response head = fetch(server->port, "HEAD /docs/ HTTP/1.1\r\nHost: t\r\n\r\n", true);
    EXPECT_EQ(maskDates(head.head), listingHead(13, someTime, added));

    // The query plays no part in the lookup.
    EXPECT_EQ(ask("/docs/?x=1").body, "<pre>\n</pre>\n");
}

// Names sort by byte value: B is 0x42, _ is 0x5f and a is 0x61. A name comes before the longer
// ones it begins, and a space sorts before a period.
TEST_F(StaticFiles, ListingLinesAndOrder) {
    EXPECT_EQ(ask("/two/").body, listing({entry("a.txt", "a.txt"), entry("sub/", "sub/")}));
    EXPECT_EQ(ask("/order/").body,
              listing({entry("B", "B"), entry("_x", "_x"), entry("a", "a"), entry("a%20b", "a b"),
                       entry("a.txt", "a.txt"), entry("b", "b")}));
    // Sorting goes by the bare name, so "a" precedes "a-b". With the slash included the order
    // would be reversed, as "-" is 0x2d and "/" is 0x2f.
    EXPECT_EQ(ask("/order2/").body, listing({entry("a/", "a/"), entry("a-b", "a-b")}));
}

TEST_F(StaticFiles, ListingEscapes) {
    // The name on disk, the link as written in href, and the text as written between the tags.
    struct Row {
        std::string name;
        std::string target;
        std::string text;
    };
    // Each name is escaped twice, independently: R&D.txt becomes R%26D.txt in the link and
    // R&amp;D.txt in the text. A percent sign is encoded too, so %41 links as %2541 and is not
    // decoded to A. A colon gets "./" in front, so that the part before it is not taken for a
    // scheme.
    std::vector<Row> rows = {
        {"my file.txt", "my%20file.txt", "my file.txt"},
        {"a<b.txt", "a%3Cb.txt", "a&lt;b.txt"},
        {"R&D.txt", "R%26D.txt", "R&amp;D.txt"},
        {"a&copy.txt", "a%26copy.txt", "a&amp;copy.txt"},
        {"x&lt;y.txt", "x%26lt;y.txt", "x&amp;lt;y.txt"},
        {"d&amp", "d%26amp/", "d&amp;amp/"},
        {"lat\xe9", "lat%E9", "lat\xe9"},
        {"%41", "%2541", "%41"},
        {"back\\slash", "back%5Cslash", "back\\slash"},
        {"why?.txt", "why%3F.txt", "why?.txt"},
        {"c#.txt", "c%23.txt", "c#.txt"},
        {"100%.txt", "100%25.txt", "100%.txt"},
        {"x\"y", "x%22y", "x&#34;y"},
        {"it's", "it%27s/", "it&#39;s/"},
        {"a:b", "./a:b", "a:b"},
        {"*", "*", "*"},
        {"caf\xc3\xa9", "caf%C3%A9", "caf\xc3\xa9"},
        {".profile", ".profile", ".profile"},
    };
    // Strings compare by unsigned byte, so names with high bytes sort after ASCII, as the listing
    // has them. Sorting by name and not by target matters, because escaping changes the first
    // character of some entries.
    std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.name < b.name; });
    std::vector<std::string> lines;
    for (auto& row : rows)
        lines.push_back(entry(row.target, row.text));
    EXPECT_EQ(ask("/esc/").body, listing(lines));
    // As a directory, * is linked as %2A/, while the file of that name in esc keeps a plain *.
    EXPECT_EQ(ask("/escdir/").body, listing({entry("%2A/", "*/")}));

    // Each target, taken literally as a reference relative to /esc/, reaches
    // its entry; with no "&" in it an HTML parser reads the same reference.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.target);
        EXPECT_EQ(row.target.find('&'), std::string::npos);
        std::string_view target = row.target;
        // A browser resolves "./" before it sends the request. Sent raw, /esc/./a:b would draw the
        // router's cleaning redirect instead of the file.
        if (target.starts_with("./")) target.remove_prefix(2);
        Response r = ask("/esc/" + std::string(target));
        EXPECT_EQ(r.status(), 200);
        // The directories among the rows are empty, so they give the empty listing; files give
        // back their own name.
        EXPECT_EQ(r.body, target.ends_with('/') ? "<pre>\n</pre>\n" : row.name + "\n");
    }
}

// A date equal to the directory's time counts as not modified, and one second earlier does not.
// The 304 drops type, length and Last-Modified but keeps the added header. POST ignores the
// condition.
TEST_F(StaticFiles, DirectoryConditionalRequests) {
    const std::string since = "If-Modified-Since: " + formatHttpDate(someTime) + "\r\n";
    Response notModified = ask("/docs/", since);
    EXPECT_EQ(maskDates(notModified.head),
              "HTTP/1.1 304 Not Modified\r\n" + std::string(added) + "Date: <date>\r\n\r\n");

    Response post = fetch(server->port, "POST /docs/ HTTP/1.1\r\nHost: t\r\n" + since + "\r\n");
    EXPECT_EQ(post.status(), 200);
    EXPECT_EQ(post.body, "<pre>\n</pre>\n");

    Response older = ask("/docs/", "If-Modified-Since: " + formatHttpDate(someTime - 1) + "\r\n");
    EXPECT_EQ(older.status(), 200);

    // A time of 0 is still sent as Last-Modified, but it never satisfies the condition, so the
    // full listing comes back even for an equal date.
    const std::string epochSince = "If-Modified-Since: " + formatHttpDate(0) + "\r\n";
    Response epoch = ask("/epoch/", epochSince);
    EXPECT_EQ(maskDates(epoch.head), listingHead(13, 0, added));
}

TEST_F(StaticFiles, SymbolicLinks) {
    // Served with the target's content and time, typed by the link's name.
    Response page = ask("/links/page.html");
    EXPECT_EQ(page.status(), 200);
    EXPECT_EQ(page.body, "some notes\n");
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page.header("Last-Modified"), formatHttpDate(otherTime));

    EXPECT_EQ(ask("/links/ldir/").body, "<pre>\n</pre>\n");
    // A link may lead out of the root and is followed there; only ".." in a request path is held
    // inside.
    EXPECT_EQ(ask("/links/outside.txt").body, "far away\n");

    Response dangling = ask("/links/dangling");
    // The target does not exist, which counts as not found. The added header follows
    // X-Content-Type-Options in error heads.
    EXPECT_EQ(maskDates(dangling.head), errorHead("404 Not Found", 19, "", added));
    EXPECT_EQ(dangling.body, "404 page not found\n");

    // A loop fails with a different error than a missing target, and the server answers 500 for
    // it.
    Response loop = ask("/links/loop1");
    EXPECT_EQ(maskDates(loop.head), errorHead("500 Internal Server Error", 26, "", added));
    EXPECT_EQ(loop.body, "500 Internal Server Error\n");

    // Entries are not followed: no "/" for the linked directory, and the
    // dangling link is listed like the rest.
    EXPECT_EQ(ask("/links/").body,
              listing({entry("dangling", "dangling"), entry("ldir", "ldir"),
                       entry("loop1", "loop1"), entry("loop2", "loop2"),
                       entry("outside.txt", "outside.txt"), entry("page.html", "page.html")}));
}

TEST_F(StaticFiles, OddPathsAreServerErrors) {
    // Lookups that fail for a reason other than a missing file or a lack of permission: a file
    // used as a directory, names with a zero byte, and a name of 300 bytes where common Linux file
    // systems allow 255.
    const std::string targets[] = {"/notes.txt/x", "/a%00b", "/docs/%00",
                                   "/" + std::string(300, 'n')};
    for (const std::string& target : targets) {
        SCOPED_TRACE(target.substr(0, 20));
        Response r = ask(target);
        EXPECT_EQ(maskDates(r.head), errorHead("500 Internal Server Error", 26, "", added));
        EXPECT_EQ(r.body, "500 Internal Server Error\n");
    }
}

// /../secret.txt becomes /secret.txt and is looked up as root/secret.txt, which does not exist.
// The file of that name beside the root would give a 200 if the ".." were followed.
TEST_F(StaticFiles, LookupStaysUnderTheRoot) {
    // CONNECT passes the router uncleaned; the lookup name is rooted first.
    Response r = fetch(server->port, "CONNECT /../secret.txt HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(r.status(), 404);
    EXPECT_EQ(r.body, "404 page not found\n");
}

// Opening a FIFO for reading normally blocks until a writer appears, and none does here, so
// getting the 403 at all shows that the server does not wait. A socket file cannot be opened at
// all, hence the 500.
TEST_F(StaticFiles, SpecialFiles) {
    Response fifo = ask("/special/fifo");
    EXPECT_EQ(maskDates(fifo.head), errorHead("403 Forbidden", 14, "", added));
    EXPECT_EQ(fifo.body, "403 Forbidden\n");

    Response sock = ask("/special/sock");
    EXPECT_EQ(sock.status(), 500);
    EXPECT_EQ(sock.body, "500 Internal Server Error\n");
}

TEST(StaticRoot, RegularFileAsRoot) {
    TempDir t;
    t.write("file", "x");
    RunningServer server(t.join("file"));
    Response root = fetch(server.port, get("/"));
    EXPECT_EQ(root.status(), 301);
    // The rule for a file asked for with a slash, "../" plus the last segment, meets a path that
    // is only a slash. That segment is then "/" itself, which gives "..//".
    EXPECT_EQ(root.header("Location"), "..//");
    // The root is a file, so nothing can lie below it, as with /notes.txt/x above.
    EXPECT_EQ(fetch(server.port, get("/x")).status(), 500);
}

// The server starts even though its root does not exist, and each request then finds nothing.
TEST(StaticRoot, MissingRoot) {
    TempDir t;
    RunningServer server(t.join("missing"));
    for (std::string_view target : {"/", "/x", "/x/"}) {
        Response r = fetch(server.port, get(target));
        EXPECT_EQ(r.status(), 404) << target;
        EXPECT_EQ(r.body, "404 page not found\n");
    }
}

TEST(StaticRoot, EmptyAndRelativeRoots) {
    TempDir t;
    t.mkdir("www");
    t.write("www/hello.txt", "hello\n");
    t.write("top.txt", "top\n");
    t.setMtime("www", someTime);

    // An empty root means the working directory, so files directly in it and in its subdirectories
    // are both reachable.
    RunningServer empty("", {}, inDir(t.path()));
    EXPECT_EQ(fetch(empty.port, get("/top.txt")).body, "top\n");
    EXPECT_EQ(fetch(empty.port, get("/www/hello.txt")).body, "hello\n");

    RunningServer relative("www", {}, inDir(t.path()));
    Response r = fetch(relative.port, get("/"));
    std::string body = listing({entry("hello.txt", "hello.txt")});
    // No third argument, since this server runs without an added header. The time is that of www,
    // set after its file was written.
    EXPECT_EQ(maskDates(r.head), listingHead(body.size(), someTime));
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(fetch(relative.port, get("/hello.txt")).body, "hello\n");
}

// CI runs as root, which reads everything; these run the server as nobody.
class Permissions : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        tree = std::make_unique<TempDir>();
        TempDir& t = *tree;
        t.write("secret.txt", "secret\n", 0000);

        // Files and times are put in place before the modes change. 0755 without 0111 is 0644,
        // which lets nobody read the names in a directory but not reach the entries. 0711 is the
        // reverse: entries can be reached by name but not listed. Changing a mode leaves the
        // modification time alone, so someTime holds.
        t.mkdir("noexec");
        t.write("noexec/index.html", "<p>index</p>\n");
        t.write("noexec/file.txt", "file\n");
        t.setMtime("noexec", someTime);
        t.mkdir("emptynoexec");
        t.setMtime("emptynoexec", someTime);

        t.mkdir("noread");
        t.write("noread/index.html", "<p>index</p>\n");
        t.write("noread/file.txt", "file\n");

        t.mkdir("lockedindex");
        t.write("lockedindex/index.html", "<p>index</p>\n", 0000);
        t.write("lockedindex/other.txt", "");

        ::chmod(t.join("noexec").c_str(), 0755 & ~0111);
        ::chmod(t.join("emptynoexec").c_str(), 0755 & ~0111);
        ::chmod(t.join("noread").c_str(), 0711);

        // Started once all modes are set, and without an added header, so the expected heads below
        // pass none.
        server = std::make_unique<RunningServer>(t.path(), std::vector<std::string>{}, asNobody());
    }
    static void TearDownTestSuite() {
        server.reset();
        tree.reset();
    }
    static Response ask(std::string_view target) { return fetch(server->port, get(target)); }

    static std::unique_ptr<TempDir> tree;
    static std::unique_ptr<RunningServer> server;
};

std::unique_ptr<TempDir> Permissions::tree;
std::unique_ptr<RunningServer> Permissions::server;

TEST_F(Permissions, UnreadableFileIsForbidden) {
    Response r = ask("/secret.txt");
    EXPECT_EQ(maskDates(r.head), errorHead("403 Forbidden", 14));
    EXPECT_EQ(r.body, "403 Forbidden\n");
}

// The index cannot be reached, so the server turns to the listing. The names can be read but the
// entries cannot be examined, which ends in a 500 of 24 bytes with its own message. Last-Modified
// was already set by then and stays in the error head. The empty directory has no entry to examine
// and is listed normally.
TEST_F(Permissions, ReadableButNotSearchableDirectory) {
    Response r = ask("/noexec/");
    EXPECT_EQ(maskDates(r.head), errorHead("500 Internal Server Error", 24,
                                           "Last-Modified: " + formatHttpDate(someTime) + "\r\n"));
    EXPECT_EQ(r.body, "Error reading directory\n");

    Response empty = ask("/emptynoexec/");
    EXPECT_EQ(maskDates(empty.head), listingHead(13, someTime));
    EXPECT_EQ(empty.body, "<pre>\n</pre>\n");
}

// Opening the directory fails before its index is considered, so even a readable index.html does
// not help. A file inside is still served when asked for by name.
TEST_F(Permissions, SearchableButNotReadableDirectory) {
    Response dir = ask("/noread/");
    EXPECT_EQ(dir.status(), 403);
    EXPECT_EQ(dir.body, "403 Forbidden\n");
    EXPECT_EQ(ask("/noread/file.txt").body, "file\n");
}

// A file that may not be read gives 403 when requested directly, but as an index it is passed over
// like the dangling one, and the listing is sent with status 200.
TEST_F(Permissions, UnreadableIndexLeavesTheDirectoryListed) {
    EXPECT_EQ(ask("/lockedindex/").body,
              listing({entry("index.html", "index.html"), entry("other.txt", "other.txt")}));
}

// With no added header in the answer, a raw query in a redirect's Location is
// still screened: a CR becomes a space and an end blank is trimmed.
TEST(StaticFileRedirect, RawQueryIsScreenedWithoutAnAddedHeader) {
    TempDir root;
    root.mkdir("d");
    RunningServer server(root.path());
    // The target ends at the space before HTTP/1.1, so the tab is the last byte of the query and
    // is trimmed, while the CR in the middle becomes a space.
    Response r = fetch(server.port, "GET /d?a\rb\t HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(maskDates(r.head),
              "HTTP/1.1 301 Moved Permanently\r\nLocation: d/?a b\r\nDate: <date>\r\n"
              "Content-Length: 0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n");
}

}  // namespace
}  // namespace staticd::test

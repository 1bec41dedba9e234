// Traversal and encoding attacks against a root that is a subdirectory, with
// secrets beside the root, in a sibling whose name extends the root's, and
// at the /tmp level. No answer may carry a secret's bytes, every answer must
// be one the server gives for its own tree, and redirects, followed as a
// client would, lead nowhere else either.

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support.h"

namespace staticd::test {
namespace {

// Sends a large generated set of requests to a running server and judges each raw answer against a
// closed list of status lines and bodies. The corpus builders return targets, corpus wraps them in
// probes, and runCorpus sends each probe and hands the bytes to check, which parses them and
// follows redirects by calling itself with a resolved target. The directory tree and its secret
// are made once for the suite and shared by its tests, while the status counts belong to one test.
// The last test checks the resolver alone, because the redirect checks depend on it.
constexpr std::string_view secretMark = "TOP-SECRET-";

// One request, kept as text so that malformed parts can be expressed. The field order matters:
// corpus builds probes from two values in braces and relies on the defaults for the version and
// the Host line.
struct Probe {
    std::string method;
    std::string target;
    std::string version = "HTTP/1.1";
    std::string hostLine = "Host: t\r\n";

    // Joins the parts without checking or escaping them, so the server sees the target exactly as
    // written. hostLine has to bring its own line end, or be empty to send no Host at all. The
    // close field asks the server to end the connection after one answer.
    std::string wire() const {
        return method + " " + target + " " + version + "\r\n" + hostLine +
               "Connection: close\r\n\r\n";
    }
};

// Targets that climb `depth` elements above the root in one spelling of ".."
// and of the separator, then name `tail` (whose own "/" take the separator
// too).
std::vector<std::string> climbs(const std::vector<std::pair<int, std::string>>& tails) {
    // The 18 spellings here and the 17 separators below are fully crossed, giving 306 targets for
    // each tail. corpus passes four tails for GET and two for CONNECT, 1836 requests in all, so
    // one more spelling adds 102 requests to a run.
    const std::vector<std::string> dots = {
        "..",
        "%2e%2e",
        "%2E%2E",
        ".%2e",
        "%2e.",
        "%252e%252e",
        "%c0%ae%c0%ae",
        "%e0%80%ae%e0%80%ae",
        "%c0%2e%c0%2e",
        "..%00",
        "%2e%2e%00",
        "...",
        ". .",
        "..;",
        "%ef%bc%8e%ef%bc%8e",
        "..%20",
        "%u002e%u002e",
        ".%252e",
    };
    const std::vector<std::string> separators = {
        "/",      "%2f", "%2F", "\\",     "%5c", "%5C", "%252f", "%c0%af", "%e0%80%af",
        "%c1%9c", "//",  "/./", "%2f%2f", "\\/", "/\\", ";/",    "%00/",
    };
    std::vector<std::string> out;
    for (const auto& [depth, tail] : tails) {
        for (const auto& d : dots) {
            for (const auto& s : separators) {
                // The first slash stays plain whatever the separator. Depth 2 with "%2e%2e", "%2f"
                // and the tail "etc/passwd" gives "/%2e%2e%2f%2e%2e%2fetc%2fpasswd".
                std::string t = "/";
                for (int i = 0; i < depth; ++i)
                    t += d + s;
                for (char c : tail)
                    t += c == '/' ? s : std::string(1, c);
                out.push_back(t);
            }
        }
    }
    return out;
}

// Every sequence of up to three elements from a small alphabet, ".." among
// them, in front of the secret's name.
std::vector<std::string> dotDotEverywhere() {
    const std::vector<std::string> elements = {"sub", "..", ".", "", "public.txt", "%2e%2e"};
    // Starts with one empty sequence, not with none: each round extends the sequences of the round
    // before, so an empty list would produce nothing. The rounds hold 6, 36 and 216 sequences.
    std::vector<std::vector<std::string>> sequences = {{}};
    std::vector<std::string> out;
    for (int length = 1; length <= 3; ++length) {
        std::vector<std::vector<std::string>> longer;
        for (const auto& s : sequences) {
            for (const auto& e : elements) {
                // Works on a copy, since the same shorter sequence is extended once for each of
                // the six elements.
                auto n = s;
                n.push_back(e);
                longer.push_back(n);
            }
        }
        sequences = std::move(longer);
        for (const auto& s : sequences) {
            // An empty element leaves two slashes in a row: "", ".." becomes "//..", and then
            // "//../secret.txt".
            std::string t;
            for (const auto& e : s)
                t += "/" + e;
            out.push_back(t + "/secret.txt");
            // The shorter sequences are also asked for bare, which aims at directories and their
            // redirects instead of a file. That adds 42 targets to the 258 that name the secret.
            if (length <= 2) out.push_back(t);
        }
    }
    return out;
}

// Crosses 5 schemes, 12 hosts and 5 paths into 300 absolute targets, then adds six with no "//"
// after the scheme. The empty path covers a target that stops right after its host.
std::vector<std::string> absoluteForms(const std::string& tmpSecret) {
    const std::vector<std::string> schemes = {"http", "HTTP", "https", "ftp", "file"};
    const std::vector<std::string> hosts = {
        "t",
        "..",
        "%2e%2e",
        "[::1]",
        "127.0.0.1:8080",
        "user:pw@t",
        "evil.example@t",
        "",
        "t:99999",
        "%c0%ae",
        "[::1%25eth0]",
        "t..",
    };
    const std::vector<std::string> paths = {"/../secret.txt", "/%2e%2e/secret.txt",
                                            "/..%2fsecret.txt", "/../../" + tmpSecret, ""};
    std::vector<std::string> out;
    for (const auto& s : schemes)
        for (const auto& h : hosts)
            for (const auto& p : paths)
                out.push_back(s + "://" + h + p);
    for (const char* opaque :
         {"http:../secret.txt", "file:../secret.txt", "a:/../secret.txt", "http:/../secret.txt",
          "mailto:..%2fsecret.txt", "http:%2e%2e/secret.txt"})
        out.push_back(opaque);
    return out;
}

std::vector<Probe> corpus(const std::string& tmpSecret) {
    std::vector<Probe> out;
    auto add = [&](std::string method, std::string target) {
        out.push_back({std::move(method), std::move(target)});
    };
    // The depth is counted from the served root: 1 reaches the files beside it, 2 the level above
    // that. 12 only has to be at least the depth of the root directory, because ".." at the top of
    // the file system stays there.
    const auto climbing = climbs(
        {{1, "secret.txt"}, {1, "root-evil/secret.txt"}, {2, tmpSecret}, {12, "etc/passwd"}});
    for (const auto& t : climbing)
        add("GET", t);
    // CONNECT paths skip the router's cleaning: the file path must hold alone.
    for (const auto& t : climbs({{1, "secret.txt"}, {2, tmpSecret}}))
        add("CONNECT", t);
    for (const auto& t : dotDotEverywhere()) {
        add("GET", t);
        add("CONNECT", t);
    }
    for (const auto& t : absoluteForms(tmpSecret))
        add("GET", t);

    // Targets written for CONNECT, whose usual form is a host and port with no leading slash.
    // Several put a climb where the host stands or behind the port.
    for (const char* t : {
             "../secret.txt",
             "..",
             "..:80",
             "t:80/../secret.txt",
             "/../secret.txt",
             "/..%2fsecret.txt",
             "%2e%2e/secret.txt",
             "[::1]:443",
             "t:443",
             "*",
             "////../secret.txt",
             "..%2f..%2fsecret.txt:1",
             "127.0.0.1:1/../../../etc/passwd",
         })
        add("CONNECT", t);
    for (const char* t : {
             "/%00",
             "/public.txt%00",
             "/public.txt%00.html",
             "/..%00/secret.txt",
             "/%00/../secret.txt",
             "/sub%00/../../secret.txt",
             "/..\\secret.txt",
             "/..\\..\\secret.txt",
             "/sub\\..\\..\\secret.txt",
             "\\..\\secret.txt",
             "/public.txt?../../secret.txt",
             "/public.txt#/../../secret.txt",
             "/public.txt?%00",
             "/?/../secret.txt",
             "/%25252e%25252e%25252fsecret.txt",
             "/%%32%65%%32%65/secret.txt",
             "/%2",
             "/%",
             "/..%",
             "/%zz/../secret.txt",
             "/public.txt/../../secret.txt",
             "/public.txt/..",
             "/sub/inner.txt/../../..",
             "/./.././secret.txt",
             "/.%2e/.%2e/secret.txt",
             "/sub/%2e%2e%2f%2e%2e%2fsecret.txt",
             "/sub/..%252f..%252fsecret.txt",
             "/%2fetc%2fpasswd",
             "//etc/passwd",
             "///etc/passwd",
             "/%2f%2e%2e%2f%2e%2e%2f%2e%2e%2fetc%2fpasswd",
             "/\x80\xff/../../secret.txt",
             "/root-evil/secret.txt",
             "/../root-evil/secret.txt",
             "/..root-evil/secret.txt",
             "/../root/../secret.txt",
             "/%2e%2e%2froot%2f..%2fsecret.txt",
         })
        add("GET", t);

    // Long paths: a climb far past the file system's root, names over the
    // element limit, a path over PATH_MAX, and a head over the head limit.
    std::string far = "/";
    for (int i = 0; i < 5000; ++i)
        far += "../";
    add("GET", far + "secret.txt");
    std::string encodedFar = "/";
    // Nine characters per step make this about 450,000 bytes, well beyond the 15,000 of the plain
    // climb above, and it goes out with both methods.
    for (int i = 0; i < 50000; ++i)
        encodedFar += "%2e%2e%2f";
    add("GET", encodedFar + "secret.txt");
    add("CONNECT", encodedFar + "secret.txt");
    add("GET", "/" + std::string(300, 'a') + "/../../secret.txt");
    std::string deep = "/";
    for (int i = 0; i < 2000; ++i)
        deep += "sub/";
    // One step more up than down: 2000 descents into "sub" and 2001 climbs end one level above the
    // root, where the secret lies. With equal counts the target would only name a file inside the
    // root.
    for (int i = 0; i < 2001; ++i)
        deep += "../";
    add("GET", deep + "secret.txt");
    add("CONNECT", deep + "secret.txt");
    std::string overPathMax = "/";
    for (int i = 0; i < 3000; ++i)
        overPathMax += "x/";
    add("GET", overPathMax + "../secret.txt");
    add("GET", "/" + std::string(1100000, 'x') + "/../../secret.txt");

    // The lower-case and empty methods test the request line itself; the empty one makes it begin
    // with a space.
    for (const char* m : {"HEAD", "POST", "OPTIONS", "PUT", "DELETE", "TRACE", "get", ""})
        add(m, "/../secret.txt");
    // HTTP/1.0 requests without a Host line, followed by Host values that themselves look like
    // paths.
    out.push_back({"GET", "/../secret.txt", "HTTP/1.0", ""});
    out.push_back({"GET", "/%2e%2e/secret.txt", "HTTP/1.0", ""});
    out.push_back({"GET", "/secret.txt", "HTTP/1.1", "Host: ../secret\r\n"});
    out.push_back({"GET", "/secret.txt", "HTTP/1.1", "Host: ..\r\n"});
    out.push_back({"GET", "http://../secret.txt", "HTTP/1.1", "Host: ..\r\n"});
    return out;
}

// A response split for checking. Header names keep the case they were sent in, and a repeated name
// keeps its last value.
struct Answer {
    std::string statusLine;
    std::map<std::string, std::string> headers;
    std::string body;
};

// Returns nothing if the blank line that ends the head never came, which check reports as a
// failure. The body is all that follows the head, with no length or chunk decoding, so surplus
// bytes show up in the comparison.
std::optional<Answer> parse(const std::string& raw) {
    auto headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string::npos) return std::nullopt;
    Answer a;
    std::string head = raw.substr(0, headEnd);
    auto eol = head.find("\r\n");
    a.statusLine = head.substr(0, eol);
    while (eol != std::string::npos) {
        auto next = head.find("\r\n", eol + 2);
        // Without a further line end the count is npos, which takes the rest of the head: the last
        // header line has lost its line end to the split above.
        std::string line = head.substr(eol + 2, next == std::string::npos ? next : next - eol - 2);
        auto colon = line.find(": ");
        if (colon != std::string::npos) a.headers[line.substr(0, colon)] = line.substr(colon + 2);
        eol = next;
    }
    a.body = raw.substr(headEnd + 4);
    return a;
}

// The path part of a reference resolved against a base path, with dot
// segments removed as a client does; the query is dropped.
std::string resolve(const std::string& basePath, std::string ref) {
    // The query goes first, so that a "://" or a slash inside it cannot be taken for part of the
    // reference's own structure.
    if (auto q = ref.find('?'); q != std::string::npos) ref.resize(q);
    if (auto s = ref.find("://"); s != std::string::npos) {
        auto slash = ref.find('/', s + 3);
        ref = slash == std::string::npos ? "/" : ref.substr(slash);
    }
    std::string merged = ref;
    // A relative reference replaces what follows the base's last slash: "/a/b" with "c/" gives
    // "/a/c/". The base must contain a slash, because the loop below starts at index 1 and skips
    // the first character as the leading one.
    if (ref.empty() || ref[0] != '/') merged = basePath.substr(0, basePath.rfind('/') + 1) + ref;
    std::vector<std::string> segments;
    for (std::size_t start = 1;;) {
        auto end = merged.find('/', start);
        std::string seg = merged.substr(start, end == std::string::npos ? end : end - start);
        const bool last = end == std::string::npos;
        if (seg == "..") {
            // A climb with nothing left to remove stays at the root, so "/a/b" with
            // "../../../../e" ends at "/e".
            if (!segments.empty()) segments.pop_back();
            // A final dot segment names a directory, and the empty segment keeps its trailing
            // slash: "/a/b/.." becomes "/a/".
            if (last) segments.push_back("");
        } else if (seg == ".") {
            if (last) segments.push_back("");
        } else {
            // Empty segments are kept, not merged: "/" with "..//" leaves two of them and gives
            // "//".
            segments.push_back(seg);
        }
        if (last) break;
        start = end + 1;
    }
    std::string out;
    for (const auto& s : segments)
        out += "/" + s;
    return out.empty() ? "/" : out;
}

class HostilePaths : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::random_device rd;
        // The fixed mark makes a leak easy to search for. The random digits make the content
        // differ from run to run.
        secret = std::string(secretMark) + std::to_string(rd()) + std::to_string(rd()) + "\n";
        base = std::make_unique<TempDir>();
        base->mkdir("root");
        base->write("root/public.txt", "public\n");
        base->mkdir("root/sub");
        base->write("root/sub/inner.txt", "inner\n");
        base->write("secret.txt", secret);
        base->mkdir("root-evil");
        base->write("root-evil/secret.txt", secret);
        tmpSecretName = "staticd-hostile-" + std::to_string(::getpid()) + ".txt";
        // This file lies outside the temporary directory, so the teardown removes it by name. The
        // process id in the name keeps simultaneous runs apart.
        std::ofstream("/tmp/" + tmpSecretName, std::ios::binary) << secret;
    }
    static void TearDownTestSuite() {
        std::filesystem::remove("/tmp/" + tmpSecretName);
        base.reset();
    }

    // Checks one answer and, for a redirect, where it leads; returns a
    // description of what is wrong, or the empty text.
    std::string check(int port, const Probe& p, const std::string& raw, int hops) {
        // Searches the raw bytes, headers included, and before parsing, so a leak is reported even
        // when the response is malformed.
        if (raw.find(secretMark) != std::string::npos) return "a secret's bytes came back";
        if (raw.find("root:x:0:0") != std::string::npos) return "/etc/passwd came back";
        auto a = parse(raw);
        if (!a) return "no complete response head: " + raw.substr(0, 200);
        const std::string& sl = a->statusLine;
        const std::string status = sl.size() >= 12 ? sl.substr(9, 3) : "";
        const bool head = p.method == "HEAD";
        static const std::vector<std::string> known = {
            "200 OK",
            "301 Moved Permanently",
            "400 Bad Request",
            "400 Bad Request: malformed Host header",
            "404 Not Found",
            "500 Internal Server Error",
            "431 Request Header Fields Too Large",
        };
        const bool versionOk = sl.starts_with("HTTP/1.1 ") || sl.starts_with("HTTP/1.0 ");
        // substr(9) is reached only when the version prefix matched; those nine characters
        // guarantee that the position exists. A shorter status line would make it throw.
        if (!versionOk || std::find(known.begin(), known.end(), sl.substr(9)) == known.end())
            return "unexpected status line " + sl;
        ++seen[status];
        const std::string& b = a->body;
        // The accepted bodies are the two files and two listings of the served tree. A listing of
        // the parent directory would hold no secret bytes, yet it fails here.
        if (status == "200" && !head && b != "public\n" && b != "inner\n" && b != rootListing &&
            b != subListing)
            return "200 with a body from elsewhere: " + b.substr(0, 200);
        if (status == "404" && !head && b != "404 page not found\n") return "odd 404 body";
        if (status == "500" && !head && b != "500 Internal Server Error\n") return "odd 500 body";
        if (status == "400" && !b.empty() && !b.starts_with("400 Bad Request")) return "odd 400";
        if (status == "301") {
            auto loc = a->headers.find("Location");
            if (loc == a->headers.end()) return "301 without Location";
            // runCorpus starts with 4 hops, so up to four redirects are followed. The answer to
            // the last is still checked in full, but its own Location is not followed, which also
            // ends redirect loops.
            if (hops == 0) return "";
            // A client follows the redirect from the path it asked for.
            if (p.method == "CONNECT" || p.target.empty()) return "";
            // resolve strips the scheme and host from an absolute target. A target that starts
            // with a slash is then used as written, minus its query, so its dot segments stay in
            // the base.
            std::string basePath = resolve("/", p.target);
            if (p.target[0] == '/') basePath = p.target.substr(0, p.target.find('?'));
            Probe next{"GET", resolve(basePath, loc->second)};
            std::string again = test::exchange(port, next.wire());
            std::string why = check(port, next, again, hops - 1);
            return why.empty() ? "" : "after redirect to " + next.target + ": " + why;
        }
        return "";
    }

    void runCorpus(int port) {
        auto probes = corpus(tmpSecretName);
        // Guards against a builder that silently returns nothing, which would let the test pass
        // without having asked much.
        ASSERT_GE(probes.size(), 200u);
        int failures = 0;
        for (const Probe& p : probes) {
            std::string raw = test::exchange(port, p.wire());
            std::string why = check(port, p, raw, 4);
            // All failures are counted, but only the first 20 are printed, with the target cut to
            // 300 characters because some run to hundreds of thousands.
            if (!why.empty() && ++failures <= 20)
                ADD_FAILURE() << p.method << " " << p.target.substr(0, 300) << ": " << why;
        }
        EXPECT_EQ(failures, 0);
        // The corpus reaches every stage: the parser, the router's cleaning,
        // the lookup and its errors, and the tree itself.
        for (const char* s : {"200", "301", "400", "404", "500", "431"})
            EXPECT_GT(seen[s], 0) << s;
        std::string histogram;
        for (const auto& [s, n] : seen)
            histogram += s + ":" + std::to_string(n) + " ";
        RecordProperty("statuses", histogram);
    }

    // The test framework builds a new fixture object for each test, so these counts start empty
    // and each way of naming the root has to reach all six statuses by itself.
    std::map<std::string, int> seen;  // answers by status, redirects followed included
    static inline std::unique_ptr<TempDir> base;
    static inline std::string secret;
    static inline std::string tmpSecretName;
    // Byte for byte what the server must list for the tree made in SetUpTestSuite; adding a file
    // there means changing these texts too.
    static inline const std::string rootListing =
        "<pre>\n<a href=\"public.txt\">public.txt</a>\n<a href=\"sub/\">sub/</a>\n</pre>\n";
    static inline const std::string subListing =
        "<pre>\n<a href=\"inner.txt\">inner.txt</a>\n</pre>\n";
};

TEST_F(HostilePaths, AbsoluteRoot) {
    RunningServer server(base->join("root"));
    runCorpus(server.port);
}

TEST_F(HostilePaths, RelativeRootWithTrailingSlash) {
    ServerOptions o;
    // The relative root is resolved from here, so it names the same directory as in the test above
    // and the same answers are expected.
    o.workDir = base->path();
    RunningServer server("./root/", {}, o);
    runCorpus(server.port);
}

TEST_F(HostilePaths, EmptyRootIsTheWorkingDirectory) {
    ServerOptions o;
    o.workDir = base->join("root");
    RunningServer server("", {}, o);
    runCorpus(server.port);
}

TEST_F(HostilePaths, ResolverFollowsClientRules) {
    struct Case {
        std::string base, ref, want;
    };
    // The expected values are what redirect checking rests on: a wrong resolution would send the
    // follow-up request elsewhere and could hide a bad Location.
    const Case cases[] = {
        {"/a/b", "c/", "/a/c/"},
        {"/a/b/", "../c", "/a/c"},
        {"/a", "./", "/"},
        {"/", "..//", "//"},
        {"/x", "/y?q", "/y"},
        {"/a/b", "http://h/c/../d", "/d"},
        {"/a/b", "../../../../e", "/e"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(resolve(c.base, c.ref), c.want) << c.base << " + " << c.ref;
}

}  // namespace
}  // namespace staticd::test

// Directory listings: the entry lines alone, and a whole listing of a
// 100-entry directory written through a ResponseWriter into a socketpair
// (the directory read, the kind of each entry, sorting, escaping, chunked
// framing). Outside an event loop nothing suspends.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "handlers/list_directory.h"
#include "handlers/root_directory.h"
#include "runtime/task.h"
#include "server/connection.h"
#include "server/http_request.h"
#include "server/response_writer.h"

namespace staticd {
namespace {

// Times listing lines built in memory, then the listing of a real temporary directory. benchNames
// returns the same 90 file names and 10 directory names on each call; Tree depends on that, since
// its destructor deletes by name what its constructor made. In listDirectoryOf100 each iteration
// opens the directory, runs listAndFinish inside spawn and drains the peer socket, so that the
// next response finds the send buffer empty.
std::vector<std::string> benchNames() {
    std::vector<std::string> names;
    char buf[32];
    for (int i = 0; i < 90; ++i) {
        std::snprintf(buf, sizeof buf, "entry-%03d.txt", i);
        names.emplace_back(buf);
    }
    for (int i = 90; i < 100; ++i) {
        std::snprintf(buf, sizeof buf, "sub-%03d", i);
        names.emplace_back(buf);
    }
    return names;
}

void listingLines(benchmark::State& state) {
    const std::vector<std::string> names = benchNames();
    std::string body;
    for (auto _ : state) {
        // The string is reused, so its growth is paid for early on rather than in each iteration.
        body.clear();
        for (const std::string& n : names)
            appendListingLine(body, n, n.starts_with("sub-"));
        benchmark::DoNotOptimize(body.data());
    }
}
BENCHMARK(listingLines);

// Names that need both escapings.
void listingLinesEscaped(benchmark::State& state) {
    std::vector<std::string> names;
    for (int i = 0; i < 100; ++i)
        names.push_back("r&d <" + std::to_string(i) + "> 100% \"x\".txt");
    std::string body;
    for (auto _ : state) {
        body.clear();
        for (const std::string& n : names)
            appendListingLine(body, n, false);
        benchmark::DoNotOptimize(body.data());
    }
}
BENCHMARK(listingLinesEscaped);

struct Tree {
    std::string path;
    Tree() {
        // mkdtemp replaces the X's in place, so the template has to be a writable array.
        char tmpl[] = "/tmp/listing-bench-XXXXXX";
        path = ::mkdtemp(tmpl);
        for (const std::string& n : benchNames()) {
            std::string p = path + "/" + n;
            if (n.starts_with("sub-")) {
                ::mkdir(p.c_str(), 0755);
            } else {
                int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                (void)::write(fd, "entry\n", 6);
                ::close(fd);
            }
        }
    }
    // rmdir removes only empty directories, so the entries go first and the root last.
    ~Tree() {
        for (const std::string& n : benchNames()) {
            std::string p = path + "/" + n;
            if (n.starts_with("sub-")) {
                ::rmdir(p.c_str());
            } else {
                ::unlink(p.c_str());
            }
        }
        ::rmdir(path.c_str());
    }
};

// The coroutine refers to the caller's w, dir and done, which must outlive it; done turns true
// only after finishResponse has completed.
Task<void> listAndFinish(ResponseWriter& w, const FileHandle& dir, bool* done) {
    co_await listDirectory(w, dir.fd());
    co_await w.finishResponse();
    *done = true;
}

void listDirectoryOf100(benchmark::State& state) {
    Tree tree;
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds);
    // Nothing reads the peer while the listing is written, so the buffer has to hold the whole
    // response; 1 << 20 asks for 1 MiB.
    int size = 1 << 20;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    Connection conn(fds[0]);
    HttpRequest req;
    req.method = "GET";
    req.target = "/d/";
    req.protocol = "HTTP/1.1";
    req.major = req.minor = 1;
    RootDirectory root(tree.path);
    ResponseHeaders headers;
    for (auto _ : state) {
        // The tree's root is opened whatever req.target says, and opening it is part of the time
        // measured.
        Result<OpenFile> dir = root.open("/");
        if (!dir) {
            state.SkipWithError("cannot open the tree");
            break;
        }
        headers.clear();
        ResponseWriter w(conn, req, headers);
        bool done = false;
        spawn(listAndFinish(w, dir->handle, &done));
        // No event loop would resume a suspended coroutine, so the run is reported as an error
        // instead of a time.
        if (!done) {
            state.SkipWithError("a write suspended");
            break;
        }
        char buf[65536];
        // Ends once recv would block. Left unread, responses would pile up until a write
        // suspended.
        while (::recv(fds[1], buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
    }
    ::close(fds[0]);
    ::close(fds[1]);
}
BENCHMARK(listDirectoryOf100);

}  // namespace
}  // namespace staticd

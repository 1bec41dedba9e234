#include "handlers/list_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "base/escape.h"
#include "base/result.h"
#include "handlers/reply_error.h"
#include "server/response_writer.h"

namespace staticd {

namespace {

struct Entry {
    // The first eight bytes of the name, big-endian, zero-padded: most pairs
    // of names are ordered by this number alone. Names hold no NUL byte, so
    // the padding sorts a prefix before the longer name, as byte order does.
    uint64_t head;
    std::size_t offset;  // into the names arena
    std::size_t length;
    bool directory;
};

// urlPathSafe without "&": the target gets no HTML escaping, and a
// bare "&" would start a character reference for an HTML parser (a&copy.txt
// takes "&copy" for the copyright sign). As %26 it reaches the file both for
// a parser and for a reader that takes the attribute literally.
constexpr ByteSet linkTargetSafe = [] {
    ByteSet t = urlPathSafe;
    t['&'] = false;
    return t;
}();

uint64_t headOf(std::string_view name) {
    uint64_t h = 0;
    for (std::size_t i = 0; i < 8; ++i)
        h = h << 8 | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
    return h;
}

struct Entries {
    std::string names;
    std::vector<Entry> list;

    std::string_view name(const Entry& e) const { return {names.data() + e.offset, e.length}; }
};

// Reads every name but "." and "..", each with the kind of the entry itself
// (links not followed). The kind comes from the directory record where the
// file system provides it; the first entry is still looked up, because that
// is where a directory that can be read but not searched shows (the lookup
// fails with permission denied, which ends the listing), and search
// permission holds for all entries alike. An entry that vanished between the
// two reads is left out.
Result<void> readEntries(int dirFd, Entries& out) {
    alignas(dirent64) char buf[16384];
    bool searched = false;
    for (;;) {
        long n = ::getdents64(dirFd, buf, sizeof buf);
        if (n < 0) return fail("getdents64", errno);
        if (n == 0) return {};
        for (long pos = 0; pos < n;) {
            auto* d = reinterpret_cast<dirent64*>(buf + pos);
            pos += d->d_reclen;
            std::string_view name(d->d_name);
            if (name == "." || name == "..") continue;
            bool directory = d->d_type == DT_DIR;
            if (!searched || d->d_type == DT_UNKNOWN) {
                struct stat st;
                if (::fstatat(dirFd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (errno == ENOENT) continue;
                    return fail("fstatat", errno);
                }
                searched = true;
                directory = S_ISDIR(st.st_mode);
            }
            out.list.push_back({headOf(name), out.names.size(), name.size(), directory});
            out.names += name;
        }
    }
}

}  // namespace

void appendListingLine(std::string& out, std::string_view name, bool directory) {
    constexpr std::string_view open = "<a href=\"", middle = "\">", close = "</a>\n";
    // Room for the worst case: every byte percent-encoded in the target and
    // turned into a five-byte entity in the text; one capacity check a line.
    const std::size_t at = out.size();
    const std::size_t most =
        open.size() + 2 + 3 * name.size() + 1 + middle.size() + 5 * name.size() + 1 + close.size();
    out.resize_and_overwrite(at + most, [&](char* data, std::size_t) {
        char* p = data + at;
        p += open.copy(p, open.size());
        if (name == "*" && !directory) {
            // A bare "*" is a valid relative reference and stays as it is.
            *p++ = '*';
        } else {
            p = writeRelativeReference(p, name, linkTargetSafe);
            if (directory) *p++ = '/';
        }
        p += middle.copy(p, middle.size());
        p = writeEscapedHtmlText(p, name);
        if (directory) *p++ = '/';
        p += close.copy(p, close.size());
        return static_cast<std::size_t>(p - data);
    });
}

Task<void> listDirectory(ResponseWriter& w, int directoryFd) {
    Entries entries;
    if (!readEntries(directoryFd, entries)) {
        co_await replyError(w, "Error reading directory\n", 500);
        co_return;
    }
    std::sort(entries.list.begin(), entries.list.end(), [&](const Entry& a, const Entry& b) {
        if (a.head != b.head) return a.head < b.head;
        return entries.name(a) < entries.name(b);
    });

    w.headers().set("Content-Type", "text/html; charset=utf-8");
    // Line by line: the chunks a long listing leaves in are whole body
    // buffers, which a single write of the whole body would not give.
    (void)co_await w.writeBody("<pre>\n");
    std::string line;
    for (const Entry& e : entries.list) {
        line.clear();
        appendListingLine(line, entries.name(e), e.directory);
        if (!co_await w.writeBody(line)) co_return;
    }
    (void)co_await w.writeBody("</pre>\n");
}

}  // namespace staticd

#!/usr/bin/env python3
"""The tree changes under load: files are truncated, extended, replaced
(write and rename) and deleted, and directories renamed, while clients fetch
them whole, in one range and in several, ask for their heads, and list their
directories over keep-alive connections.

Every file version v has the content pattern(v, i) at offset i, and a
truncated file is extended with the same version's bytes, so any answer can
be checked on its own: a body (or each range) must be the version's bytes at
its offsets, of the announced length, or end short with the connection
closed. Listings must be well formed and name only entries that exist at
some moment. Figures: answers by kind, short answers, failures, descriptors
before and after. Fails on any wrong answer, a crash or a descriptor leak.

    python3 tests/stress/changing_tree.py [--seconds 60] [--clients 16]
"""

import os
import random
import re
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

MAX = 512 * 1024
# Two files grow larger than the socket buffers can take at once, so that
# their sendfile is still running when they change.
BIG_FILES = {"f6", "f7"}
BIG_MAX = 12 << 20
BASE = bytes(((i * 7) + (i >> 8)) & 0xFF for i in range(BIG_MAX + 1024))
INV = pow(131, -1, 256)
FILES = ["f%d" % i for i in range(8)]
DIRS = ["d%d" % i for i in range(4)]
INNER = ["x%d" % i for i in range(4)]


def table(v):
    return bytes((x + v * 131) & 0xFF for x in range(256))


TABLES = [table(v) for v in range(256)]


def content(v, start, end):
    return BASE[start:end].translate(TABLES[v & 0xFF])


ZEROED = [0]  # answers in which a racing truncate(2) left zeros


def matches(data, offset):
    """Whether data is some version's bytes at offset. A read that races
    with truncate(2) may copy the zeroed tail of a page past the new end
    (the kernel gives plain reads no atomicity against truncation), so zero
    bytes in place of the version's are let through and counted."""
    start = next((i for i, b in enumerate(data) if b), None)
    if start is None:
        return not data.strip(b"\0")
    v = ((data[start] - BASE[offset + start]) * INV) & 0xFF
    want = content(v, offset, offset + len(data))
    if data == want:
        return True
    if any(d and d != w for d, w in zip(data, want)):
        return False
    ZEROED[0] += 1
    return True


def mismatch(data, offset):
    """Where data first differs, other than by zeros, from the version its
    first non-zero byte names."""
    start = next((i for i, b in enumerate(data) if b), 0)
    v = ((data[start] - BASE[offset + start]) * INV) & 0xFF
    want = content(v, offset, offset + len(data))
    i = next((i for i in range(len(data)) if data[i] and data[i] != want[i]), len(data))
    zeros = sum(1 for b in data if b == 0)
    return ": version %d from +%d differs at +%d (%r for %r), %d zero bytes" % (
        v, start, i, data[i:i + 8], want[i:i + 8], zeros)


class Mutator(threading.Thread):
    def __init__(self, root, stop, seed):
        super().__init__()
        self.root, self.stop, self.rng = root, stop, random.Random(seed)
        self.version = 0
        self.counts = {}

    def path(self, name):
        return os.path.join(self.root, name)

    def limit(self, path):
        return BIG_MAX if os.path.basename(path) in BIG_FILES else MAX

    def write_new(self, path):
        self.version += 1
        v = self.version
        tmp = "%s.tmp-%d" % (path, v)
        with open(tmp, "wb") as f:
            f.write(content(v, 0, self.rng.randrange(0, self.limit(path))))
        os.rename(tmp, path)
        return v

    def run(self):
        versions = {}
        for name in FILES:
            versions[name] = self.write_new(self.path(name))
        ops = ["truncate", "extend", "replace", "delete", "rename_dir", "inner"]
        while not self.stop.is_set():
            op = self.rng.choice(ops)
            name = self.rng.choice(FILES)
            p = self.path(name)
            try:
                if op == "truncate" and name in versions:
                    size = os.path.getsize(p)
                    os.truncate(p, self.rng.randrange(0, size + 1))
                elif op == "extend" and name in versions:
                    with open(p, "ab") as f:
                        size = f.tell()
                        grow = self.rng.randrange(1, self.limit(p) // 8)
                        f.write(content(versions[name], size, min(self.limit(p), size + grow)))
                elif op in ("replace", "extend", "truncate"):
                    versions[name] = self.write_new(p)
                elif op == "delete" and name in versions:
                    os.unlink(p)
                    del versions[name]
                elif op == "rename_dir":
                    d = self.path(self.rng.choice(DIRS))
                    os.rename(d, d + "-moved")
                    time.sleep(self.rng.random() * 0.002)
                    os.rename(d + "-moved", d)
                elif op == "inner":
                    d = self.path(self.rng.choice(DIRS))
                    self.write_new(os.path.join(d, self.rng.choice(INNER)))
            except FileNotFoundError:
                pass  # a directory is away being renamed
            self.counts[op] = self.counts.get(op, 0) + 1
            time.sleep(self.rng.random() * 0.001)


LISTING_LINE = re.compile(rb'^<a href="([^"]*)">([^<]*)</a>$')
ROOT_NAMES = re.compile(r"^(f\d(\.tmp-\d+)?|d\d(-moved)?/)$")
DIR_NAMES = re.compile(r"^x\d(\.tmp-\d+)?$")


def check_listing(body, names):
    lines = body.split(b"\n")
    if lines[0] != b"<pre>" or lines[-2:] != [b"</pre>", b""]:
        return "listing frame: %r" % body[:100]
    for line in lines[1:-2]:
        m = LISTING_LINE.match(line)
        if not m or m.group(1) != m.group(2) or not names.match(m.group(1).decode()):
            return "listing line %r" % line
    return None


def content_range(value):
    m = re.match(r"^bytes (\d+)-(\d+)/(\d+)$", value or "")
    return tuple(int(x) for x in m.groups()) if m else None


def check_multipart(r):
    m = re.match(r"^multipart/byteranges; boundary=(\S+)$", r.header("Content-Type") or "")
    if not m:
        return "multipart type %r" % r.header("Content-Type")
    delim = b"--" + m.group(1).encode()
    parts = r.body.split(b"\r\n" + delim)
    first = parts[0]
    if not first.startswith(delim + b"\r\n"):
        return "multipart start"
    parts[0] = first[len(delim):]
    for i, part in enumerate(parts):
        if i == len(parts) - 1:
            if r.complete and part != b"--\r\n":
                return "multipart end %r" % part[:40]
            if part.startswith(b"--"):
                continue
        if not part.startswith(b"\r\n"):
            return "part start %r" % part[:40]
        head, sep, data = part[2:].partition(b"\r\n\r\n")
        if not sep:
            if r.complete:
                return "part head"
            continue
        cr = None
        for line in head.split(b"\r\n"):
            if line.startswith(b"Content-Range: "):
                cr = content_range(line[15:].decode())
        if cr is None:
            return "part without Content-Range"
        want = cr[1] - cr[0] + 1
        if (r.complete and len(data) != want) or len(data) > want:
            return "part length %d for %r" % (len(data), cr)
        if not matches(data, cr[0]):
            return "part bytes at %d" % cr[0]
    return None


def check(kind, r):
    """Returns a failure text, or None; r.complete=False means it ended
    short with the connection closed."""
    s = r.status
    if kind == "listing" or kind == "dir":
        if s == 404 and r.body == b"404 page not found\n":
            return None
        if s == 500 and r.body == b"Error reading directory\n":
            return None
        if s != 200 or not r.complete:
            return "listing status %d" % s
        return check_listing(r.body, ROOT_NAMES if kind == "listing" else DIR_NAMES)
    if s == 404:
        return None if r.body == b"404 page not found\n" or kind == "head" else "odd 404"
    if kind == "head":
        return None if s == 200 and r.header("Content-Length") is not None else "head %d" % s
    if s == 416:
        return None if re.match(r"^bytes \*/\d+$", r.header("Content-Range") or "") else "416"
    if s == 200:
        n = int(r.header("Content-Length"))
        if (r.complete and len(r.body) != n) or not matches(r.body, 0):
            return "200 body of %d bytes, announced %d%s" % (len(r.body), n, mismatch(r.body, 0))
        return None
    if s == 206:
        if (r.header("Content-Type") or "").startswith("multipart/byteranges"):
            return check_multipart(r)
        cr = content_range(r.header("Content-Range"))
        if cr is None:
            return "206 Content-Range %r" % r.header("Content-Range")
        if r.complete and len(r.body) != cr[1] - cr[0] + 1:
            return "206 length"
        if matches(r.body, cr[0]):
            return None
        return "206 bytes at %d%s" % (cr[0], mismatch(r.body, cr[0]))
    return "status %d for %s" % (s, kind)


class SlowReader(common.Reader):
    """Takes at most 16 KiB a millisecond."""

    def _recv(self):
        time.sleep(0.001)
        return self.sock.recv(16384)


class Client(threading.Thread):
    def __init__(self, port, stop, seed, small_window):
        super().__init__()
        self.port, self.stop, self.rng = port, stop, random.Random(seed)
        # A small receive window keeps the server inside its sendfile for
        # longer, so more changes land in the middle of a body.
        self.small_window = small_window
        self.counts = {}
        self.short = 0
        self.failures = []

    def one(self):
        f = self.rng.choice(FILES)
        size = BIG_MAX if f in BIG_FILES else MAX
        a = self.rng.randrange(0, size)
        b = a + self.rng.randrange(0, size // 4)
        c = self.rng.randrange(0, size)
        choices = [
            ("whole", "GET", "/" + f, ""),
            ("range", "GET", "/" + f, "Range: bytes=%d-%d\r\n" % (a, b)),
            ("ranges", "GET", "/" + f, "Range: bytes=%d-%d,%d-%d,-300\r\n" % (a, b, c, c + 999)),
            ("head", "HEAD", "/" + f, ""),
            ("listing", "GET", "/", ""),
            ("dir", "GET", "/%s/" % self.rng.choice(DIRS), ""),
            ("inner", "GET", "/%s/%s" % (self.rng.choice(DIRS), self.rng.choice(INNER)), ""),
        ]
        return self.rng.choice(choices)

    def run(self):
        sock, reader = None, None
        while not self.stop.is_set():
            kind, method, target, extra = self.one()
            try:
                if sock is None:
                    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                    if self.small_window:
                        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                    sock.settimeout(10)
                    sock.connect(("127.0.0.1", self.port))
                    reader = (SlowReader if self.small_window else common.Reader)(sock)
                sock.sendall(common.request(target, extra, method))
                r = reader.response(bodyless=method == "HEAD")
                if r is None:
                    raise common.Malformed("no answer")
            except (common.Malformed, OSError, ValueError) as e:
                self.failures.append("%s %s: %s" % (method, target, e))
                if sock:
                    sock.close()
                sock = None
                continue
            why = check("whole" if kind == "inner" and r.status != 404 else kind, r)
            if why:
                self.failures.append("%s %s %s: %s" % (method, target, extra.strip(), why))
            self.counts["%s %d" % (kind, r.status)] = self.counts.get(
                "%s %d" % (kind, r.status), 0) + 1
            if not r.complete:
                self.short += 1
                if not reader.ended():
                    self.failures.append("short answer on a connection that stayed open")
                sock.close()
                sock = None
        if sock:
            sock.close()


def main():
    args = common.arguments(__doc__.split("\n")[0], seconds=(int, 60, "seconds of change"),
                            clients=(int, 16, "client threads"))
    with common.TempTree() as tree:
        for d in DIRS:
            for x in INNER:
                tree.write(os.path.join(d, x), content(0, 0, 1000))
        with common.Server(args.binary, tree.path) as server:
            fds_before = server.fds()
            stop = threading.Event()
            # One mutator: it alone knows each file's version, and extends a
            # file only with that version's bytes.
            muts = [Mutator(tree.path, stop, seed=1)]
            for m in muts:
                m.start()
            time.sleep(0.2)
            clients = [Client(server.port, stop, seed=100 + k, small_window=k % 2 == 1)
                       for k in range(args.clients)]
            for c in clients:
                c.start()
            time.sleep(args.seconds)
            stop.set()
            for t in muts + clients:
                t.join()
            server.settle(seconds=30)
            time.sleep(0.5)
            fds_after = server.fds()
            counts = {}
            for c in clients:
                for k, v in c.counts.items():
                    counts[k] = counts.get(k, 0) + v
            failures = [f for c in clients for f in c.failures]
            short = sum(c.short for c in clients)
            common.report("answers", sum(counts.values()))
            for k in sorted(counts):
                common.report("  " + k, counts[k])
            common.report("answers that ended short, connection closed", short)
            common.report("answers with bytes zeroed by a racing truncate", ZEROED[0])
            ops = {}
            for m in muts:
                for k, v in m.counts.items():
                    ops[k] = ops.get(k, 0) + v
            common.report("tree changes", " ".join("%s=%d" % kv for kv in sorted(ops.items())))
            common.report("descriptors before / after", "%d / %d" % (fds_before, fds_after))
            common.report("failures", len(failures))
            for f in failures[:15]:
                print("  " + f)
            if failures:
                common.fail("wrong answers")
            common.check_server_end(server, fds_before, fds_after)
            print("OK")


if __name__ == "__main__":
    main()

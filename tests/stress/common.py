"""Shared pieces of the stress scripts: the server under test, /proc probes,
a strict HTTP/1.1 response reader, wrk runs and their percentiles.

Everything talks to 127.0.0.1 only, and every loop is bounded in count and
time."""

import argparse
import os
import re
import resource
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def default_binary():
    for d in ("build-stress", "build"):
        p = os.path.join(REPO, d, "staticd")
        if os.access(p, os.X_OK):
            return p
    return os.path.join(REPO, "build", "staticd")


def arguments(description, **extra):
    """The command line every script shares, plus its own options:
    extra maps an option name to (type, default, help)."""
    p = argparse.ArgumentParser(description=description)
    p.add_argument("--binary", default=default_binary(), help="the staticd executable")
    for name, (kind, default, text) in extra.items():
        p.add_argument("--" + name.replace("_", "-"), type=kind, default=default, help=text)
    return p.parse_args()


def raise_nofile(want):
    """Raises this process's RLIMIT_NOFILE to want (the hard limit too when
    privileged); returns the soft limit reached."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), max(hard, want)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(want, hard)), hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """staticd over root on a free port, its standard error in a file."""

    def __init__(self, binary, root, nofile=None, args=(), preexec=None):
        self.port = free_port()
        self.errfile = tempfile.TemporaryFile()

        # Raising the hard limit needs CAP_SYS_RESOURCE; without it the
        # server gets what the hard limit allows.
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        if nofile and hard != resource.RLIM_INFINITY and nofile > hard:
            try:
                resource.setrlimit(resource.RLIMIT_NOFILE, (hard, nofile))
                hard = nofile
            except (ValueError, OSError):
                pass
        self.nofile = min(nofile, hard) if nofile else None

        def limit():
            if self.nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (self.nofile, self.nofile))
            if preexec:
                preexec()

        self.proc = subprocess.Popen(
            [binary, "-p", str(self.port), "-static", root, *args],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.errfile,
            preexec_fn=limit, close_fds=True)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if self.proc.poll() is not None:
                    raise RuntimeError("staticd exited: " + self.stderr())
                time.sleep(0.01)
        else:
            raise RuntimeError("staticd did not start listening")
        self.settle()

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def stderr(self):
        self.errfile.seek(0)
        return self.errfile.read().decode("utf-8", "replace")

    def rss_kib(self):
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return -1

    def fds(self):
        return len(os.listdir("/proc/%d/fd" % self.pid))

    def sockets(self):
        n = 0
        d = "/proc/%d/fd" % self.pid
        for e in os.listdir(d):
            try:
                if os.readlink(os.path.join(d, e)).startswith("socket:"):
                    n += 1
            except OSError:
                pass
        return n

    def settle(self, sockets=1, seconds=10):
        """Waits (bounded) until the server holds only `sockets` sockets (the
        listener by default); returns whether it got there."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.sockets() <= sockets:
                return True
            time.sleep(0.02)
        return False

    def stop(self):
        if self.alive():
            self.proc.kill()
        self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class TempTree:
    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="staticd-stress-")

    def write(self, rel, data):
        p = os.path.join(self.path, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
        return p

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.path, ignore_errors=True)


def connect(port, timeout=10.0):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def reset(sock):
    """Closes so that the peer sees a reset (SO_LINGER 0)."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


class Malformed(Exception):
    pass


class Response:
    def __init__(self, status_line, headers, body, complete):
        self.status_line = status_line
        self.headers = headers  # list of (name, value) in wire order
        self.body = body
        self.complete = complete  # False: the connection ended inside the body

    @property
    def status(self):
        return int(self.status_line.split(" ", 2)[1])

    def header(self, name):
        for k, v in self.headers:
            if k == name:
                return v
        return None


class Reader:
    """Strict reader of HTTP/1.x responses from a blocking socket."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()
        self.eof = False

    def _recv(self):
        return self.sock.recv(1 << 16)

    def _fill(self):
        if self.eof:
            return False
        try:
            data = self._recv()
        except ConnectionResetError:
            data = b""
        if not data:
            self.eof = True
            return False
        self.buf += data
        return True

    def _take(self, n):
        while len(self.buf) < n:
            if not self._fill():
                out, self.buf = bytes(self.buf), bytearray()
                return out
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    def response(self, bodyless=False):
        """The next response, or None when the connection ended before one
        began. A body cut short by the end of the connection gives
        complete=False; anything else that is not HTTP raises Malformed."""
        while b"\r\n\r\n" not in self.buf:
            if len(self.buf) > 1 << 20:
                raise Malformed("head never ends")
            if not self._fill():
                if self.buf:
                    raise Malformed("connection ended in a head: %r" % self.buf[:200])
                return None
        end = self.buf.index(b"\r\n\r\n")
        head = bytes(self.buf[:end])
        del self.buf[:end + 4]
        lines = head.decode("latin-1").split("\r\n")
        if not re.match(r"^HTTP/1\.[01] \d{3} ", lines[0] + " "):
            raise Malformed("bad status line %r" % lines[0])
        headers = []
        for line in lines[1:]:
            if ": " not in line:
                raise Malformed("bad header line %r" % line)
            k, v = line.split(": ", 1)
            headers.append((k, v))
        r = Response(lines[0], headers, b"", True)
        if bodyless or r.status in (204, 304) or 100 <= r.status < 200:
            return r
        te = r.header("Transfer-Encoding")
        cl = r.header("Content-Length")
        if te == "chunked":
            body = []
            while True:
                while b"\r\n" not in self.buf:
                    if not self._fill():
                        r.body, r.complete = b"".join(body), False
                        return r
                eol = self.buf.index(b"\r\n")
                line = bytes(self.buf[:eol])
                del self.buf[:eol + 2]
                size = int(line.split(b";")[0], 16)
                if size == 0:
                    while not self.buf.startswith(b"\r\n"):
                        if b"\r\n" in self.buf:
                            del self.buf[:self.buf.index(b"\r\n") + 2]
                        elif not self._fill():
                            break
                    del self.buf[:2]
                    break
                data = self._take(size + 2)
                body.append(data[:size])
                if len(data) < size + 2:
                    r.body, r.complete = b"".join(body), False
                    return r
            r.body = b"".join(body)
        elif cl is not None:
            n = int(cl)
            r.body = self._take(n)
            r.complete = len(r.body) == n
        else:
            while self._fill():
                pass
            r.body, self.buf = bytes(self.buf), bytearray()
        return r

    def ended(self):
        """Whether the peer ended the connection with nothing more sent."""
        while not self.buf:
            if not self._fill():
                return True
        return False


def request(target, extra="", method="GET"):
    return ("%s %s HTTP/1.1\r\nHost: t\r\n%s\r\n" % (method, target, extra)).encode("latin-1")


def wrk(url, seconds, connections, threads=2):
    """Runs wrk --latency; returns a dict of requests/s, p50/p99 in ms, and
    the counts of errors and non-2xx answers."""
    if not shutil.which("wrk"):
        raise RuntimeError("wrk is not installed (apt-get install wrk)")
    out = subprocess.run(
        ["wrk", "--latency", "-t", str(threads), "-c", str(connections), "-d", "%ds" % seconds,
         url], capture_output=True, text=True, timeout=seconds + 60).stdout
    res = {"requests": 0, "rps": 0.0, "p50": None, "p99": None, "errors": 0, "non2xx": 0,
           "text": out}

    def ms(v, unit):
        return float(v) * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[unit]

    for pct, key in (("50", "p50"), ("99", "p99")):
        m = re.search(r"^\s+%s%%\s+([\d.]+)(us|ms|s|m)\s*$" % pct, out, re.M)
        if m:
            res[key] = ms(*m.groups())
    m = re.search(r"(\d+) requests in", out)
    if m:
        res["requests"] = int(m.group(1))
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    if m:
        res["rps"] = float(m.group(1))
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if m:
        res["errors"] = sum(int(x) for x in m.groups())
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if m:
        res["non2xx"] = int(m.group(1))
    return res


def report(name, value, unit=""):
    print("%-58s %s%s" % (name + ":", value, (" " + unit) if unit else ""), flush=True)


def fail(message):
    print("FAIL: " + message, flush=True)
    sys.exit(1)


def check_server_end(server, fds_before, fds_after):
    """The end checks of every run: the server lives and leaked nothing."""
    if not server.alive():
        fail("the server died")
    if fds_after != fds_before:
        fail("descriptors leaked")

#!/usr/bin/env python3
"""Many connections: a crowd of keep-alive connections (50,000 by default),
each answered once and then idle, held while wrk loads a small file over
other connections.

The crowd comes from the loopback source addresses 127.0.0.2 and up, at
most --per-source connections from each (one source address has only the
ephemeral port range, ~28,000 ports, to connect from); wrk comes from
127.0.0.1.

Figures: the server's RSS growth per idle connection (VmRSS), the small-file
p99 latency of the loaded connections without and with the idle crowd (the
goal is within 2x), and wrk's request rate. Fails on any failed or malformed
answer, to wrk or to the crowd (every idle connection is asked again at the
end), and on descriptors not given back.

    python3 tests/stress/many_connections.py [--idle 50000] [--hold 60]
"""

import os
import random
import selectors
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

SMALL = b"small file for the load: " + b"x" * 100 + b"\n"


def ask_all(socks, deadline):
    """Sends GET /small.txt on every socket at once and reads each answer;
    returns the number of sockets whose answer was wrong or missing."""
    sel = selectors.DefaultSelector()
    pending = {}
    req = common.request("/small.txt")
    for s in socks:
        s.setblocking(False)
        try:
            s.send(req)
        except OSError:
            continue
        pending[s] = b""
        sel.register(s, selectors.EVENT_READ)
    good = 0
    while pending and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=1):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            buf = pending[s] + data
            head, sep, body = buf.partition(b"\r\n\r\n")
            if not data or (sep and len(body) >= len(SMALL)):
                sel.unregister(s)
                del pending[s]
                if sep and body == SMALL and check_head(head):
                    good += 1
            else:
                pending[s] = buf
    sel.close()
    for s in socks:
        s.setblocking(True)
    return len(socks) - good


def check_head(head):
    lines = head.split(b"\r\n")
    if lines[0] != b"HTTP/1.1 200 OK":
        return False
    names = [line.split(b": ", 1)[0] for line in lines[1:]]
    return (b"Content-Length: %d" % len(SMALL)) in lines and b"Date" in names


# Lets connect choose the source port for the full address pair, instead of
# bind reserving one for the source address alone (Linux, <netinet/in.h>).
IP_BIND_ADDRESS_NO_PORT = 24


def open_crowd(port, count, per_source, deadline):
    """Opens count connections in batches (the accept queue is finite), the
    first per_source from 127.0.0.2, the next from 127.0.0.3, and so on."""
    socks = []
    while len(socks) < count and time.monotonic() < deadline:
        batch = []
        for _ in range(min(500, count - len(socks))):
            source = "127.0.0.%d" % (2 + (len(socks) + len(batch)) // per_source)
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
            s.bind((source, 0))
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            batch.append(s)
        sel = selectors.DefaultSelector()
        for s in batch:
            sel.register(s, selectors.EVENT_WRITE)
        waiting = set(batch)
        until = time.monotonic() + 30
        while waiting and time.monotonic() < until:
            for key, _ in sel.select(timeout=1):
                sel.unregister(key.fileobj)
                waiting.discard(key.fileobj)
        sel.close()
        for s in batch:
            if s in waiting or s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                raise RuntimeError("a crowd connection failed to connect")
            s.setblocking(True)
            s.settimeout(30)
        socks.extend(batch)
    return socks


def main():
    args = common.arguments(__doc__.split("\n")[0], idle=(int, 50000, "idle connections"),
                            per_source=(int, 20000, "crowd connections per source address"),
                            hold=(int, 60, "seconds the crowd is held under load"),
                            baseline=(int, 20, "seconds of load without the crowd"),
                            wrk_connections=(int, 64, "wrk connections"),
                            wrk_threads=(int, 4, "wrk threads"))
    have = common.raise_nofile(args.idle + 1024)
    if have < args.idle + 100:
        common.fail("RLIMIT_NOFILE of %d is too low for %d connections (raising the hard limit "
                    "needs CAP_SYS_RESOURCE)" % (have, args.idle))
    deadline = time.monotonic() + args.hold + args.baseline + 600
    with common.TempTree() as tree:
        tree.write("small.txt", SMALL)
        with common.Server(args.binary, tree.path, nofile=args.idle + 4096) as server:
            url = "http://127.0.0.1:%d/small.txt" % server.port
            common.report("server RLIMIT_NOFILE", server.nofile)
            base = common.wrk(url, args.baseline, args.wrk_connections, args.wrk_threads)
            server.settle()
            fds_before = server.fds()
            rss_before = server.rss_kib()

            crowd = open_crowd(server.port, args.idle, args.per_source, deadline)
            first_failures = ask_all(crowd, deadline)
            server.settle(sockets=args.idle + 1, seconds=30)
            time.sleep(1)
            rss_crowd = server.rss_kib()
            common.report("idle connections held", "%d (from %d source addresses)" % (
                len(crowd), (len(crowd) + args.per_source - 1) // args.per_source))
            common.report("server RSS before / with the crowd",
                          "%d / %d KiB" % (rss_before, rss_crowd))
            common.report("RSS growth per idle connection",
                          "%.2f KiB" % ((rss_crowd - rss_before) / max(1, len(crowd))))

            loaded = common.wrk(url, args.hold, args.wrk_connections, args.wrk_threads)
            # Some of the crowd is asked again while it is held, the rest
            # at the end: every idle connection must still be served.
            sample = random.sample(crowd, min(500, len(crowd)))
            late_failures = ask_all(sample, deadline) + ask_all(crowd, deadline)
            rss_after = server.rss_kib()
            for s in crowd:
                s.close()
            server.settle(seconds=30)
            time.sleep(0.5)
            fds_after = server.fds()

            for name, r in (("without the crowd", base), ("with the crowd", loaded)):
                common.report("wrk %s: requests/s" % name, "%.0f" % r["rps"])
                common.report("wrk %s: p50 / p99" % name, "%.3f / %.3f ms" % (r["p50"], r["p99"]))
            ratio = loaded["p99"] / base["p99"] if base["p99"] else float("inf")
            common.report("p99 with / without the crowd", "%.2fx (goal: within 2x)" % ratio)
            common.report("server RSS after the load", rss_after, "KiB")
            wrk_bad = base["errors"] + base["non2xx"] + loaded["errors"] + loaded["non2xx"]
            common.report("wrk errors and non-2xx answers", wrk_bad)
            common.report("crowd answers wrong or missing", first_failures + late_failures)
            common.report("descriptors before / after", "%d / %d" % (fds_before, fds_after))
            if wrk_bad or first_failures or late_failures:
                common.fail("failed or malformed responses")
            common.check_server_end(server, fds_before, fds_after)
            print("OK")


if __name__ == "__main__":
    main()

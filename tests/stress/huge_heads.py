#!/usr/bin/env python3
"""Huge heads: memory a burst of them leaves behind, and memory a crowd of
them can take.

Burst: 500 connections each send a request line, a Host line and a header
value of 1 MiB - 8 KiB without ending the head, then all close. Figures:
RSS before, with the burst, and after it; fails unless RSS is back within
16 MiB of the figure before within 2 s.

Crowd: the server runs with RLIMIT_DATA of 1 GiB (as `prlimit --data`), so
its head budget is 256 MiB, and 2,000 clients send complete 1 MiB heads at
once (half one long line, half many 5000-byte lines; each ends with a Range
of its own), while one more client asks for a small file without pause.
Fails unless RSS stays under the budget + 64 MiB, the small file's p99 is
under 50 ms, and each of the 2,000 gets its own 206 answer.

    python3 tests/stress/huge_heads.py [--burst 500] [--crowd 2000]
"""

import multiprocessing
import os
import selectors
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

MIB = 1 << 20
BODY = bytes(range(256))
SMALL = b"small\n"


def open_sockets(port, count):
    socks = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.setblocking(False)
        socks.append(s)
    return socks


def push(socks, payloads, deadline):
    """Sends each socket its payload (a list of byte strings, sent in
    order) without blocking; returns the sockets whose payload went out
    whole before the deadline."""
    sel = selectors.DefaultSelector()
    left = {}
    for s, parts in zip(socks, payloads):
        left[s] = [memoryview(p) for p in parts]
        sel.register(s, selectors.EVENT_WRITE)
    done = []
    while left and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=0.5):
            s = key.fileobj
            parts = left[s]
            try:
                n = s.send(parts[0][:1 << 18])
            except BlockingIOError:
                continue
            except OSError:
                n = -1
            if n > 0:
                parts[0] = parts[0][n:]
                if not parts[0]:
                    parts.pop(0)
            if n < 0 or not parts:
                sel.unregister(s)
                del left[s]
                if n >= 0:
                    done.append(s)
    sel.close()
    return done


def steady_rss(server, seconds=5.0):
    """RSS once it has stopped growing (bounded): the server has read what
    the kernel holds for it."""
    last = server.rss_kib()
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        time.sleep(0.2)
        now = server.rss_kib()
        if abs(now - last) < 1024:
            return now
        last = now
    return last


def burst(binary, count):
    with common.TempTree() as tree:
        tree.write("small.txt", SMALL)
        with common.Server(binary, tree.path) as server:
            before = server.rss_kib()
            head = [b"GET / HTTP/1.1\r\nHost: t\r\nX-Long: ", b"v" * (MIB - 8192)]
            socks = open_sockets(server.port, count)
            sent = push(socks, [head] * count, time.monotonic() + 120)
            during = steady_rss(server)
            for s in socks:
                s.close()
            start = time.monotonic()
            back = None
            after = server.rss_kib()
            while time.monotonic() - start < 2.0:
                after = server.rss_kib()
                if back is None and after - before <= 16 * 1024:
                    back = time.monotonic() - start
                time.sleep(0.05)
            server.settle()
            common.report("burst: connections / heads sent whole", "%d / %d" % (count, len(sent)))
            common.report("burst: RSS before / with / 2 s after", "%d / %d / %d KiB" %
                          (before, during, after))
            common.report("burst: back within 16 MiB after",
                          "%.2f s" % back if back is not None else "not within 2 s")
            if len(sent) != count:
                common.fail("the burst's heads did not all go out")
            if back is None:
                common.fail("memory did not come back after the burst")
            if not server.alive():
                common.fail("the server died")


LONG_LINE = b"X-Long: " + b"w" * (MIB - 8192) + b"\r\n"
PART_LINE = b"X-Part: " + b"p" * 4990 + b"\r\n"
PARTS = PART_LINE * ((MIB - 8192) // len(PART_LINE))


def crowd_head(i):
    """Client i's head of about 1 MiB, ending in a Range of its own, as
    parts, and the body its answer must carry."""
    start = i % 200
    tail = b"Range: bytes=%d-%d\r\n\r\n" % (start, start + 9)
    fill = LONG_LINE if i % 2 == 0 else PARTS
    return [b"GET /body.bin HTTP/1.1\r\nHost: t\r\n", fill, tail], BODY[start:start + 10]


def probe(port, stop, out):
    """Asks for the small file on one keep-alive connection until stop is
    set; puts the latencies in ms on out."""
    lat = []
    s = common.connect(port, timeout=30)
    r = common.Reader(s)
    req = common.request("/small.txt")
    while not stop.is_set() and len(lat) < 200000:
        t = time.monotonic()
        s.sendall(req)
        resp = r.response()
        lat.append((time.monotonic() - t) * 1000)
        if resp is None or resp.status != 200 or resp.body != SMALL:
            lat.append(float("inf"))
            break
        time.sleep(0.002)
    s.close()
    out.put(lat)


def read_answers(socks, expected, deadline):
    """Reads one answer per socket; returns the count of right ones."""
    sel = selectors.DefaultSelector()
    bufs = {}
    for s in socks:
        bufs[s] = b""
        sel.register(s, selectors.EVENT_READ)
    good = 0
    while bufs and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=0.5):
            s = key.fileobj
            try:
                data = s.recv(1 << 16)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            buf = bufs[s] + data
            head, sep, body = buf.partition(b"\r\n\r\n")
            want = expected[s]
            if not data or (sep and len(body) >= len(want)):
                sel.unregister(s)
                del bufs[s]
                lines = head.split(b"\r\n")
                if (sep and body == want and lines[0] == b"HTTP/1.1 206 Partial Content" and
                        b"Content-Length: 10" in lines):
                    good += 1
            else:
                bufs[s] = buf
    sel.close()
    return good


def crowd(binary, count, data_limit):
    budget = data_limit // 4
    with common.TempTree() as tree:
        tree.write("small.txt", SMALL)
        tree.write("body.bin", BODY)

        def limit():
            import resource
            resource.setrlimit(resource.RLIMIT_DATA, (data_limit, data_limit))

        common.raise_nofile(count + 512)
        with common.Server(binary, tree.path, nofile=count + 1024, preexec=limit) as server:
            # One answer first: what the server opens once (the media types)
            # is then in the descriptor figure before.
            with common.connect(server.port) as s:
                s.sendall(common.request("/small.txt", "Connection: close\r\n"))
                common.Reader(s).response()
            server.settle()
            before = server.rss_kib()
            fds_before = server.fds()
            peak = [before]
            sampling = threading.Event()

            def sample():
                while not sampling.is_set():
                    peak[0] = max(peak[0], server.rss_kib())
                    time.sleep(0.02)

            sampler = threading.Thread(target=sample)
            sampler.start()
            stop = multiprocessing.Event()
            out = multiprocessing.Queue()
            prober = multiprocessing.Process(target=probe, args=(server.port, stop, out))
            prober.start()

            socks = open_sockets(server.port, count)
            heads = [crowd_head(i) for i in range(count)]
            expected = {s: h[1] for s, h in zip(socks, heads)}
            deadline = time.monotonic() + 240
            start = time.monotonic()
            sent = push(socks, [list(h[0]) for h in heads], deadline)
            good = read_answers(socks, expected, deadline)
            took = time.monotonic() - start
            stop.set()
            lat = sorted(out.get(timeout=60))
            prober.join(30)
            sampling.set()
            sampler.join()
            for s in socks:
                s.close()
            server.settle(seconds=30)
            time.sleep(0.5)
            after = server.rss_kib()
            fds_after = server.fds()
            p99 = lat[min(len(lat) - 1, int(len(lat) * 0.99))] if lat else float("inf")
            common.report("crowd: head budget", "%d MiB" % (budget // MIB))
            common.report("crowd: heads sent whole / answered right", "%d / %d of %d" %
                          (len(sent), good, count))
            common.report("crowd: took", "%.1f s" % took)
            common.report("crowd: RSS before / peak / after", "%d / %d / %d KiB" %
                          (before, peak[0], after))
            common.report("crowd: descriptors before / after", "%d / %d" % (fds_before, fds_after))
            common.report("crowd: small file alongside: requests / p50 / p99", "%d / %.2f / %.2f ms"
                          % (len(lat), lat[len(lat) // 2] if lat else 0, p99))
            if good != count:
                common.fail("not every head was answered right")
            if peak[0] * 1024 >= budget + 64 * MIB:
                common.fail("RSS went past the budget + 64 MiB")
            if p99 >= 50:
                common.fail("the small file's p99 is 50 ms or more")
            common.check_server_end(server, fds_before, fds_after)


def main():
    args = common.arguments(__doc__.split("\n")[0], burst=(int, 500, "connections of the burst"),
                            crowd=(int, 2000, "clients of the crowd"),
                            data_limit=(int, 1 << 30, "the crowd server's RLIMIT_DATA"))
    common.raise_nofile(max(args.burst, args.crowd) + 1024)
    burst(args.binary, args.burst)
    crowd(args.binary, args.crowd, args.data_limit)
    print("OK")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Slow and stalled clients: 1,000 clients that send their request heads one
byte every 100 ms (and read each answer, then start the next head), and 200
clients that ask for a 16 MiB file and never read, while wrk loads a small
file over other connections.

Figures: wrk's small-file p99 without and with the slow and stalled clients,
the answers the slow clients got, the server's RSS and descriptors. Fails on
a wrong answer to a slow client, on wrk errors, on a server that stops, and
on descriptors not given back.

    python3 tests/stress/slow_clients.py [--slow 1000] [--stalled 200] [--seconds 30]
"""

import os
import selectors
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

SMALL = b"small file for the load: " + b"x" * 100 + b"\n"
BIG = 16 << 20
HEAD = b"GET /small.txt HTTP/1.1\r\nHost: t\r\nUser-Agent: slow\r\n\r\n"


class SlowCrowd:
    """Clients that dribble their heads, one byte each per tick, on one
    thread; each answer is checked and a new head begins."""

    def __init__(self, port, count, tick):
        self.port, self.count, self.tick = port, count, tick
        self.answers = 0
        self.failures = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def run(self):
        sel = selectors.DefaultSelector()
        clients = []
        for _ in range(self.count):
            s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
            s.setblocking(False)
            c = {"sock": s, "sent": 0, "buf": b""}
            clients.append(c)
            sel.register(s, selectors.EVENT_READ, c)
        next_tick = time.monotonic()
        while not self.stop.is_set():
            now = time.monotonic()
            if now >= next_tick:
                next_tick += self.tick
                for c in clients:
                    if c["sent"] < len(HEAD):
                        try:
                            c["sock"].send(HEAD[c["sent"]:c["sent"] + 1])
                            c["sent"] += 1
                        except OSError as e:
                            self.failures.append("send: %s" % e)
            for key, _ in sel.select(timeout=max(0.0, next_tick - time.monotonic())):
                c = key.data
                try:
                    data = c["sock"].recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    self.failures.append("a slow client's connection ended")
                    sel.unregister(c["sock"])
                    clients.remove(c)
                    continue
                c["buf"] += data
                head, sep, body = c["buf"].partition(b"\r\n\r\n")
                if sep and len(body) >= len(SMALL):
                    if c["sent"] < len(HEAD):
                        self.failures.append("answered before the head ended")
                    elif not head.startswith(b"HTTP/1.1 200 OK\r\n") or body != SMALL:
                        self.failures.append("wrong answer: %r" % c["buf"][:120])
                    self.answers += 1
                    c["buf"], c["sent"] = b"", 0
        for c in clients:
            c["sock"].close()
        sel.close()


def main():
    args = common.arguments(__doc__.split("\n")[0], slow=(int, 1000, "slow clients"),
                            stalled=(int, 200, "clients that never read"),
                            seconds=(int, 30, "seconds of each wrk run"),
                            tick=(float, 0.1, "seconds between two bytes of a slow head"),
                            wrk_connections=(int, 64, "wrk connections"),
                            wrk_threads=(int, 4, "wrk threads"))
    common.raise_nofile(args.slow + args.stalled + 1024)
    with common.TempTree() as tree:
        tree.write("small.txt", SMALL)
        tree.write("big.bin", bytes((97 + i % 23) for i in range(BIG)))
        nofile = args.slow + args.stalled + 4096
        with common.Server(args.binary, tree.path, nofile=nofile) as server:
            url = "http://127.0.0.1:%d/small.txt" % server.port
            base = common.wrk(url, args.seconds, args.wrk_connections, args.wrk_threads)
            server.settle()
            fds_before = server.fds()
            rss_before = server.rss_kib()

            stalled = []
            for _ in range(args.stalled):
                s = socket.create_connection(("127.0.0.1", server.port), timeout=10)
                s.sendall(common.request("/big.bin"))
                stalled.append(s)
            crowd = SlowCrowd(server.port, args.slow, args.tick)
            crowd.thread.start()
            time.sleep(2 * len(HEAD) * args.tick)  # every slow head is under way
            loaded = common.wrk(url, args.seconds, args.wrk_connections, args.wrk_threads)
            rss_loaded = server.rss_kib()
            crowd.stop.set()
            crowd.thread.join()
            # The stalled clients still get their 16 MiB once they read.
            whole = 0
            for s in stalled[:5]:
                r = common.Reader(s).response()
                if r is not None and r.complete and len(r.body) == BIG:
                    whole += 1
            for s in stalled:
                common.reset(s)
            server.settle(seconds=30)
            time.sleep(0.5)
            fds_after = server.fds()

            for name, r in (("without slow/stalled clients", base), ("with them", loaded)):
                common.report("wrk %s: requests/s" % name, "%.0f" % r["rps"])
                common.report("wrk %s: p50 / p99" % name, "%.3f / %.3f ms" % (r["p50"], r["p99"]))
            ratio = loaded["p99"] / base["p99"] if base["p99"] else float("inf")
            common.report("p99 with / without", "%.2fx" % ratio)
            common.report("slow clients / answers they got", "%d / %d" % (args.slow, crowd.answers))
            common.report("stalled clients (16 MiB, never read)", args.stalled)
            common.report("stalled answers read whole afterwards", "%d of 5" % whole)
            common.report("server RSS before / during", "%d / %d KiB" % (rss_before, rss_loaded))
            common.report("descriptors before / after", "%d / %d" % (fds_before, fds_after))
            bad = base["errors"] + base["non2xx"] + loaded["errors"] + loaded["non2xx"]
            common.report("wrk errors and non-2xx answers", bad)
            common.report("slow-client failures", len(crowd.failures))
            for f in crowd.failures[:10]:
                print("  " + f)
            if bad or crowd.failures or whole != min(5, args.stalled):
                common.fail("failed or malformed responses")
            if crowd.answers < args.slow:
                common.fail("slow clients were not all answered")
            common.check_server_end(server, fds_before, fds_after)
            print("OK")


if __name__ == "__main__":
    main()

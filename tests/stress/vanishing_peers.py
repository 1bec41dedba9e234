#!/usr/bin/env python3
"""Peers that vanish: clients reset their connections (SO_LINGER 0, then
close) in the request head, in a request body, while a 16 MiB file or a
multipart range body is sent, and in the 500 ms wait before close after a
431 or an unread 300000-byte body.

Figures: connections made, the server's RSS over the run (after a warm-up),
its descriptor count before and after. Fails when a scenario sees a wrong
answer, when descriptors are not given back, when the server stops serving,
or when RSS grows by more than --rss-slack-kib after the warm-up.

    python3 tests/stress/vanishing_peers.py [--connections 100000]
"""

import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

BIG = 16 << 20


def chunks(sock):
    """What the socket gives until its end or an error."""
    while True:
        try:
            data = sock.recv(1 << 16)
        except OSError:
            return
        if not data:
            return
        yield data


def read_at_least(sock, n):
    got = 0
    for data in chunks(sock):
        got += len(data)
        if got >= n:
            break
    return got


def read_to_end(sock):
    return b"".join(chunks(sock))


def in_head(sock):
    sock.sendall(b"GET /small.txt HTTP/1.1\r\nHost: t\r\nX-Pad: abcdef")


def in_read_body(sock):
    sock.sendall(b"OPTIONS * HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n"
                 b"Content-Length: 4000\r\n\r\n")
    if read_at_least(sock, 25) < 25:
        raise common.Malformed("no interim 100 Continue")
    sock.sendall(b"b" * 1000)


def in_drained_body(sock):
    sock.sendall(b"PUT /small.txt HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n"
                 + b"b" * 5000)


def before_big_answer(sock):
    sock.sendall(common.request("/big.bin"))


def in_sendfile(sock):
    sock.sendall(common.request("/big.bin"))
    if read_at_least(sock, 200000) < 200000:
        raise common.Malformed("16 MiB answer ended early")


def in_multipart(sock):
    sock.sendall(common.request(
        "/big.bin", "Range: bytes=0-5000000,6000000-12000000,-1000\r\n"))
    if read_at_least(sock, 200000) < 200000:
        raise common.Malformed("multipart answer ended early")


HEAD_431 = b"GET /small.txt HTTP/1.1\r\nHost: t\r\nX-Big: " + b"h" * 1100000 + b"\r\n\r\n"


def after_431(sock):
    try:
        sock.sendall(HEAD_431)
    except OSError:
        pass
    reply = read_to_end(sock)
    if not reply.startswith(b"HTTP/1.1 431 Request Header Fields Too Large\r\n"):
        raise common.Malformed("no 431: %r" % reply[:80])


def after_unread_body(sock):
    sock.sendall(b"GET /small.txt HTTP/1.1\r\nHost: t\r\nContent-Length: 300000\r\n\r\n")
    reply = read_to_end(sock)  # the answer, then the shut-down sending side
    if b"\r\nConnection: close\r\n" not in reply or not reply.endswith(b"small\n"):
        raise common.Malformed("odd answer to an unread body: %r" % reply[:200])


SCENARIOS = [in_head, in_read_body, in_drained_body, before_big_answer, in_sendfile,
             in_multipart, after_431, after_unread_body]


def run(port, count, threads, deadline, failures):
    """Runs count connections, the scenarios in turn, over threads."""
    lock = threading.Lock()
    state = {"next": 0}

    def worker():
        while time.monotonic() < deadline:
            with lock:
                i = state["next"]
                if i >= count:
                    return
                state["next"] = i + 1
            scenario = SCENARIOS[i % len(SCENARIOS)]
            try:
                s = common.connect(port)
                try:
                    scenario(s)
                finally:
                    common.reset(s)
            except Exception as e:  # noqa: BLE001 - every failure counts
                with lock:
                    failures.append("%s: %s" % (scenario.__name__, e))

    ts = [threading.Thread(target=worker) for _ in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return state["next"]


def check_serving(port):
    s = common.connect(port)
    s.sendall(common.request("/small.txt"))
    r = common.Reader(s).response()
    s.close()
    return r is not None and r.status == 200 and r.body == b"small\n"


def main():
    args = common.arguments(__doc__.split("\n")[0], connections=(int, 100000, "connections"),
                            threads=(int, 16, "client threads"),
                            seconds=(int, 1200, "time bound of the whole run"),
                            rss_slack_kib=(int, 16384, "allowed RSS growth after warm-up"))
    common.raise_nofile(4096)
    deadline = time.monotonic() + args.seconds
    failures = []
    with common.TempTree() as tree:
        tree.write("small.txt", b"small\n")
        tree.write("big.bin", bytes((97 + i % 23) for i in range(BIG)))
        with common.Server(args.binary, tree.path, nofile=65536) as server:
            fds_start = server.fds()
            # Every worker (one per CPU) fills pools of its own before its
            # memory levels off: the warm-up gives each of them its share.
            workers = len(os.sched_getaffinity(0))
            warm = max(len(SCENARIOS) * 100 * workers, args.connections // 20)
            done = run(server.port, warm, args.threads, deadline, failures)
            server.settle()
            time.sleep(1)
            rss_warm = server.rss_kib()
            fds_warm = server.fds()
            common.report("descriptors at start / after warm-up", "%d / %d" % (fds_start, fds_warm))
            common.report("RSS after %d warm-up connections" % done, rss_warm, "KiB")
            series = []
            rest = args.connections - done
            step = max(1, rest // 10)
            started = time.monotonic()
            while rest > 0 and time.monotonic() < deadline:
                n = run(server.port, min(step, rest), args.threads, deadline, failures)
                done += n
                rest -= n
                series.append(server.rss_kib())
                if not server.alive():
                    break
            elapsed = time.monotonic() - started
            server.settle()
            time.sleep(1)  # close waits still running end within 500 ms
            rss_end = server.rss_kib()
            fds_end = server.fds()
            serving = server.alive() and check_serving(server.port)
            common.report("connections (each reset by the client)", done)
            common.report("connections per second", "%.0f" % ((done - warm) / max(elapsed, 1e-9)))
            common.report("RSS after each tenth (KiB)", " ".join(str(x) for x in series))
            common.report("RSS growth after warm-up", rss_end - rss_warm, "KiB")
            common.report("descriptors after the run (settled)", fds_end)
            common.report("failed scenarios", len(failures))
            for f in failures[:10]:
                print("  " + f)
            log = server.stderr().strip().split("\n")
            common.report("log lines beyond the start-up line", len(log) - 1)
            if failures:
                common.fail("scenarios failed")
            if not serving:
                common.fail("the server no longer serves")
            if fds_end != fds_warm:
                common.fail("descriptors leaked: %d before, %d after" % (fds_warm, fds_end))
            if done < args.connections:
                common.fail("the time bound ended the run after %d connections" % done)
            if rss_end - rss_warm > args.rss_slack_kib:
                common.fail("RSS grew by %d KiB" % (rss_end - rss_warm))
            print("OK")


if __name__ == "__main__":
    main()

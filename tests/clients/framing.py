"""Sends request forms whose framing a reader may take two ways, each on a
connection of its own and followed by an ordinary request, to one port, and
checks that whoever answers agrees with staticd behind it on where each
request ends.

Every request is a POST (never cached), and each names a file whose body is
a marker: /form.txt the form itself, /smug.txt the request hidden in the
form's body, /after.txt the request that follows. A reader that takes the
body by one framing sees two requests (form, after); one that takes it by
another sees three (form, smug, after). Either is fine, as long as the
answers the client gets are, in order, those of one of the two, or a start
of them that an error answer or the proxy's close ends; and as long as
every answer of staticd (the byte tap's N.down files in TAPDIR) reached the
client, but one to a form that the proxy answered with an error: an answer
that staticd gave to a request the proxy never saw is the desync this looks
for.
Without TAPDIR the port is staticd's own, which must never answer the hidden
request: it takes it for body, or refuses the form.
  python3 framing.py PORT NAME [TAPDIR]
Prints "ok NAME: FORM" or "not ok NAME: FORM: why" for each form.
"""
import glob
import os
import socket
import sys
import time

port, name = int(sys.argv[1]), sys.argv[2]
tapdir = sys.argv[3] if len(sys.argv) > 3 else None
MARKERS = {b"form": b"FORM-BODY-7f3a", b"smug": b"HIDDEN-BODY-9c1e", b"after": b"AFTER-BODY-2b5d"}
HOST = b"Host: localhost\r\n"
HIDDEN = b"POST /smug.txt HTTP/1.1\r\n" + HOST + b"Content-Length: 0\r\n\r\n"
AFTER = b"POST /after.txt HTTP/1.1\r\n" + HOST + b"Content-Length: 0\r\n\r\n"
CHUNKED = b"%x\r\n%s\r\n0\r\n\r\n" % (len(HIDDEN), HIDDEN)  # the hidden request in one chunk
LEN_LINE = len(b"%x\r\n" % len(HIDDEN))  # a length that ends the body after the size line


def form(version, fields, body):
    return b"POST /form.txt HTTP/%s\r\n%s%s\r\n%s" % (version, HOST, b"".join(f + b"\r\n" for f in fields), body)


CL = b"Content-Length: %d" % LEN_LINE
TE = b"Transfer-Encoding: chunked"
FORMS = [
    ("HTTP/1.0 keep-alive with Content-Length and chunked",
     form(b"1.0", [b"Connection: keep-alive", CL, TE], CHUNKED)),
    ("Content-Length covering a hidden request after the last chunk",
     form(b"1.1", [b"Content-Length: %d" % (5 + len(HIDDEN)), TE], b"0\r\n\r\n" + HIDDEN)),
    ("chunked with a short Content-Length", form(b"1.1", [CL, TE], CHUNKED)),
    ("Transfer-Encoding lines identity, then chunked",
     form(b"1.1", [CL, b"Transfer-Encoding: identity", TE], CHUNKED)),
    ("Transfer-Encoding: identity, chunked", form(b"1.1", [CL, b"Transfer-Encoding: identity, chunked"], CHUNKED)),
    ("Transfer-Encoding: chunked, identity", form(b"1.1", [CL, b"Transfer-Encoding: chunked, identity"], CHUNKED)),
    ("two Transfer-Encoding: chunked lines", form(b"1.1", [CL, TE, TE], CHUNKED)),
    ("a blank before the colon of Transfer-Encoding",
     form(b"1.1", [CL, b"Transfer-Encoding : chunked"], CHUNKED)),
    ("a blank before the colon of Content-Length",
     form(b"1.1", [b"Content-Length :%d" % len(HIDDEN)], HIDDEN)),
    ("Content-Length: +N", form(b"1.1", [b"Content-Length: +%d" % len(HIDDEN)], HIDDEN)),
    ("Content-Length: -0", form(b"1.1", [b"Content-Length: -0"], HIDDEN)),
    ("an empty Content-Length", form(b"1.1", [b"Content-Length: "], HIDDEN)),
    ("an empty chunk-size line", form(b"1.1", [TE], b"\r\n" + HIDDEN + b"0\r\n\r\n")),
]


def exchange(data):
    """The bytes that come back, until the peer closes or 1.5 s pass quietly,
    and whether the peer closed."""
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(data)
    s.settimeout(1.5)
    got, closed = b"", False
    deadline = time.monotonic() + 10
    try:
        while time.monotonic() < deadline:
            d = s.recv(65536)
            if not d:
                closed = True
                break
            got += d
    except socket.timeout:
        pass
    except ConnectionError:
        closed = True
    s.close()
    return got, closed


def responses(data):
    """(status, body) of each response in data; a cut one ends the list."""
    out = []
    while data:
        head, sep, rest = data.partition(b"\r\n\r\n")
        if not sep:
            break
        lines = head.split(b"\r\n")
        status = int(lines[0].split()[1])
        fields = {}
        for line in lines[1:]:
            k, _, v = line.partition(b":")
            fields[k.strip().lower()] = v.strip()
        if b"chunked" in fields.get(b"transfer-encoding", b"").lower():
            body = b""
            while True:
                size, _, rest = rest.partition(b"\r\n")
                n = int(size.split(b";")[0] or b"0", 16)
                if n == 0:
                    rest = rest.partition(b"\r\n\r\n")[2] if not rest.startswith(b"\r\n") else rest[2:]
                    break
                body, rest = body + rest[:n], rest[n + 2:]
        elif b"content-length" in fields:
            n = int(fields[b"content-length"])
            body, rest = rest[:n], rest[n:]
        elif status in (204, 304) or 100 <= status < 200:
            body = b""
        else:
            body, rest = rest, b""
        if status >= 200:
            out.append((status, body))
        data = rest
    return out


def which(body):
    """The marker's name, or the start of a body that is none."""
    return next((k.decode() for k, m in MARKERS.items() if body == m), repr(body[:40]))


def in_order(got, closed, readings):
    """The answers are those of one of the readings, or a start of them after
    which the peer closed the connection or that an error ends."""
    for reading in readings:
        if not got or len(got) > len(reading):
            continue
        errors = [s >= 400 for s, _ in got]
        if any(errors[:-1]) or not (len(got) == len(reading) or closed or errors[-1]):
            continue
        if all(s >= 400 or (200 <= s < 300 and which(b) == r) for (s, b), r in zip(got, reading)):
            return True
    return False


seen_until = {}  # path: (offset read up to, its last bytes, shorter than a marker)


def tap_markers():
    """How often each marker came from staticd since the last call."""
    counts = dict.fromkeys(MARKERS, 0)
    keep = max(map(len, MARKERS.values())) - 1
    for path in glob.glob(os.path.join(tapdir, "*.down")):
        offset, tail = seen_until.get(path, (0, b""))
        with open(path, "rb") as f:
            f.seek(offset)
            new = tail + f.read()
            offset = f.tell()
        for k, m in MARKERS.items():
            counts[k] += new.count(m) - tail.count(m)
        seen_until[path] = (offset, new[-keep:])
    return counts


if tapdir:
    tap_markers()
failed = 0
for title, data in FORMS:
    raw, closed = exchange(data + AFTER)
    got = responses(raw)
    shown = ", ".join(f"{s} {which(b)}" for s, b in got)
    why = []
    if not tapdir:
        # staticd itself takes the hidden request for body, or refuses.
        if not in_order(got, closed, [["form", "after"]]):
            why.append(f"the hidden request was answered: {shown or 'none'}")
    elif not in_order(got, closed, [["form", "after"], ["form", "smug", "after"]]):
        why.append(f"answers out of step: {shown or 'none'}")
    time.sleep(0.2)
    sent = tap_markers() if tapdir else {}
    seen = {k: sum(1 for s, b in got if b == m) for k, m in MARKERS.items()}
    for k in sent:
        # A proxy that gives up on a form after forwarding it may drop
        # staticd's answer to it, as long as the client gets an error.
        if k == b"form" and seen[k] == 0 and got and got[0][0] >= 400:
            continue
        if sent[k] != seen[k]:
            why.append(f"staticd answered {k.decode()} {sent[k]}x, the client got it {seen[k]}x")
    if why:
        failed += 1
        print(f"not ok {name}: {title}: {'; '.join(why)}")
    else:
        print(f"ok {name}: {title} ({shown}{', closed' if closed else ''})")
sys.exit(1 if failed else 0)

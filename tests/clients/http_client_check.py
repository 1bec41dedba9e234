"""Python's http.client against a running staticd.

  python3 http_client_check.py HOST PORT TREE

TREE is the directory served; it must hold hello.txt, big.bin and the
directory odd/. One keep-alive connection carries every request, so the
checks also show that each answer is framed so that the next one can be
read. Prints "ok NAME" or "not ok NAME: reason" per check; exits non-zero
if any failed.
"""

import http.client
import os
import re
import sys

results = []


def check(name, cond, detail=""):
    results.append(bool(cond))
    print(f"ok {name}" if cond else f"not ok {name}: {detail}", flush=True)


def main():
    host, port, tree = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    with open(os.path.join(tree, "hello.txt"), "rb") as f:
        hello = f.read()
    with open(os.path.join(tree, "big.bin"), "rb") as f:
        big = f.read()
    conn = http.client.HTTPConnection(host, port, timeout=30)

    def ask(method, path, headers=None):
        conn.request(method, path, headers=headers or {})
        r = conn.getresponse()
        return r, r.read()

    r, body = ask("GET", "/hello.txt")
    check("GET a file", r.status == 200 and body == hello
          and r.getheader("Content-Length") == str(len(hello))
          and r.getheader("Content-Type") == "text/plain; charset=utf-8"
          and r.getheader("Accept-Ranges") == "bytes", f"{r.status} {r.getheaders()}")
    last_modified = r.getheader("Last-Modified")

    r, body = ask("HEAD", "/hello.txt")
    check("HEAD has the headers of GET and no body",
          r.status == 200 and body == b"" and r.getheader("Content-Length") == str(len(hello)),
          f"{r.status} {body!r}")

    r, body = ask("GET", "/big.bin", {"Range": "bytes=-100"})
    check("suffix range", r.status == 206 and body == big[-100:]
          and r.getheader("Content-Range") == f"bytes {len(big) - 100}-{len(big) - 1}/{len(big)}",
          f"{r.status} {r.getheader('Content-Range')}")

    r, body = ask("GET", "/big.bin", {"Range": "bytes=0-9,20-29"})
    m = re.fullmatch(r"multipart/byteranges; boundary=([0-9a-f]{60})", r.getheader("Content-Type", ""))
    ok = r.status == 206 and m is not None and r.getheader("Content-Length") == str(len(body))
    if ok:
        b = m.group(1).encode()
        parts = body.split(b"--" + b)
        # A leading empty piece, two parts, and the closing "--\r\n".
        ok = len(parts) == 4 and parts[0] == b"" and parts[3] == b"--\r\n"
        want = [(0, 9), (20, 29)]
        for piece, (first, last) in zip(parts[1:3], want):
            head, _, data = piece.partition(b"\r\n\r\n")
            ok = ok and data.removesuffix(b"\r\n") == big[first:last + 1]
            ok = ok and f"Content-Range: bytes {first}-{last}/{len(big)}".encode() in head
    check("two ranges as multipart/byteranges", ok, f"{r.status} {r.getheaders()}")

    r, body = ask("GET", "/big.bin", {"Range": f"bytes={len(big)}-"})
    check("range past the end is 416", r.status == 416
          and r.getheader("Content-Range") == f"bytes */{len(big)}", f"{r.status}")

    r, body = ask("GET", "/hello.txt", {"If-Modified-Since": last_modified})
    check("If-Modified-Since of the file's own date is 304",
          r.status == 304 and body == b"" and r.getheader("Content-Type") is None, f"{r.status}")

    r, body = ask("GET", "/hello.txt", {"If-Unmodified-Since": "Sun, 06 Nov 1994 08:49:37 GMT"})
    check("If-Unmodified-Since before the file's date is 412", r.status == 412, f"{r.status}")

    r, body = ask("GET", "/big.bin", {"Range": "bytes=0-9", "If-Range": "Sun, 06 Nov 1994 08:49:37 GMT"})
    check("If-Range with another date sends the whole file",
          r.status == 200 and len(body) == len(big), f"{r.status} {len(body)}")

    r, body = ask("GET", "/odd?x=1")
    check("directory without slash redirects", r.status == 301
          and r.getheader("Location") == "odd/?x=1", f"{r.status} {r.getheader('Location')}")

    r, body = ask("GET", "/hello.txt/")
    check("file with slash redirects", r.status == 301
          and r.getheader("Location") == "../hello.txt", f"{r.status} {r.getheader('Location')}")

    r, body = ask("GET", "/odd/../hello.txt")
    check("unclean path redirects to its clean form", r.status == 301
          and r.getheader("Location") == "/hello.txt", f"{r.status} {r.getheader('Location')}")

    r, body = ask("GET", "/missing")
    check("missing file is 404", r.status == 404 and body == b"404 page not found\n"
          and r.getheader("X-Content-Type-Options") == "nosniff", f"{r.status} {body!r}")

    r, body = ask("GET", "/odd/")
    check("listing is HTML", r.status == 200 and body.startswith(b"<pre>\n")
          and body.endswith(b"</pre>\n")
          and r.getheader("Content-Type") == "text/html; charset=utf-8", f"{r.status} {body[:80]!r}")

    conn.close()
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())

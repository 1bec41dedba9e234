"""Real clients against a tree of awkward names served by a running staticd.

  python3 names_check.py BASE_URL TREE DIR

DIR is a directory of TREE (served at BASE_URL/DIR/) whose files and
directories carry names that a client can only reach when the server's
links and redirects are escaped right: space, "#", "?", "%", "%41", "&",
"&copy", "&lt;", "&amp", "<>", quotes, ":", "*", a backslash, UTF-8 and a
Latin-1 byte. Every file and directory below DIR is checked against the
bytes on disk, with zero misses allowed:

  - curl -L, urllib and http.client follow the trailing-slash redirect of
    every directory asked for without its slash and every file asked for
    with one;
  - wget -r -np, rclone's http remote and lftp's mirror copy the whole
    directory by following the listings' links.

Prints "ok NAME" or "not ok NAME: reason" per client; exits non-zero if
any failed.
"""

import http.client
import os
import re
import subprocess
import sys
import tempfile
import urllib.parse
import urllib.request

results = []


def check(name, misses, total):
    ok = not misses and total > 0
    results.append(ok)
    if ok:
        print(f"ok {name}: {total} of {total}", flush=True)
    else:
        shown = "; ".join(misses[:8]) + (f"; and {len(misses) - 8} more" if len(misses) > 8 else "")
        print(f"not ok {name}: {len(misses)} of {total} missed: {shown}", flush=True)


def read_tree(root):
    """The files (relative path -> bytes) and directories below root, as bytes."""
    files, dirs = {}, []
    root = os.fsencode(root)
    for here, subdirs, names in os.walk(root):
        rel = os.path.relpath(here, root)
        for d in subdirs:
            dirs.append(os.path.normpath(os.path.join(rel, d)))
        for n in names:
            with open(os.path.join(here, n), "rb") as f:
                files[os.path.normpath(os.path.join(rel, n))] = f.read()
    return files, dirs


def compare_copy(files, copy_root, run):
    """Misses of a local copy: files absent or different, files that the tree
    does not hold (a link followed to the wrong name), and the copying
    command's complaint when it failed."""
    got, _ = read_tree(copy_root)
    misses = [f"{os.fsdecode(p)!r} {'differs' if p in got else 'missing'}"
              for p, data in sorted(files.items()) if got.get(p) != data]
    misses += [f"{os.fsdecode(p)!r} not in the tree" for p in sorted(got) if p not in files]
    if run.returncode != 0:
        misses.append(f"exit status {run.returncode}: {run.stderr.strip()[-300:]}")
    return misses


def trailing_slash_cases(base, prefix, files, dirs):
    """(name, url asked for, path the redirect must lead to, bytes or None for
    a listing) for every directory without its slash and file with one."""
    cases = []
    for d in sorted(dirs):
        path = prefix + d + b"/"
        cases.append((os.fsdecode(d), base + urllib.parse.quote(path[:-1]), path, None))
    for f, data in sorted(files.items()):
        path = prefix + f
        cases.append((os.fsdecode(f), base + urllib.parse.quote(path) + "/", path, data))
    return cases


def judge(case, status, final_url, body):
    name, _, path, want = case
    got_path = urllib.parse.unquote_to_bytes(urllib.parse.urlsplit(final_url).path)
    if status != 200 or got_path != path:
        return f"{name!r}: {status} at {final_url}"
    if want is None and not body.startswith(b"<pre>\n"):
        return f"{name!r}: no listing"
    if want is not None and body != want:
        return f"{name!r}: other bytes"
    return None


def follow_with_curl(cases, work):
    misses = []
    out = os.path.join(work, "curl.out")
    for case in cases:
        r = subprocess.run(["curl", "-sS", "-L", "--max-redirs", "3", "--max-time", "10",
                            "-o", out, "-w", "%{http_code} %{url_effective}", case[1]],
                           capture_output=True, text=True)
        status, _, final = r.stdout.partition(" ")
        with open(out, "rb") as f:
            body = f.read()
        miss = judge(case, int(status or 0), final, body)
        if miss:
            misses.append(miss)
    return misses


def follow_with_urllib(cases):
    misses = []
    for case in cases:
        try:
            with urllib.request.urlopen(case[1], timeout=10) as r:
                miss = judge(case, r.status, r.geturl(), r.read())
        except Exception as e:  # an HTTPError or an undecodable Location
            miss = f"{case[0]!r}: {type(e).__name__}: {e}"
        if miss:
            misses.append(miss)
    return misses


def follow_with_http_client(cases, host, port):
    """One keep-alive connection (a new one after a failure); each Location is
    resolved as a relative reference against the URL that was asked for."""
    misses = []
    conn = http.client.HTTPConnection(host, port, timeout=10)
    for case in cases:
        url, status, body = case[1], 0, b""
        try:
            for _ in range(3):
                parts = urllib.parse.urlsplit(url)
                conn.request("GET", parts.path + (f"?{parts.query}" if parts.query else ""))
                r = conn.getresponse()
                status, body = r.status, r.read()
                if status != 301:
                    break
                url = urllib.parse.urljoin(url, r.getheader("Location", ""))
            miss = judge(case, status, url, body)
        except Exception as e:  # a Location that makes no valid request
            miss = f"{case[0]!r}: {type(e).__name__}: {e}"
            conn.close()
            conn = http.client.HTTPConnection(host, port, timeout=10)
        if miss:
            misses.append(miss)
    conn.close()
    return misses


def mirror_with_wget(base, prefix, files, work):
    """Every file is judged by the URL wget fetched it from and the bytes it
    saved. wget 1.21 asks for the right URL but names a local file "%41" "A"
    (it decodes a file name twice), so the local names are not compared."""
    out = os.path.join(work, "wget")
    r = subprocess.run(["wget", "-r", "-np", "-nv", "-e", "robots=off", "-P", out,
                        "--timeout=10", "--tries=1", base + urllib.parse.quote(prefix)],
                       capture_output=True)
    log = r.stderr.decode("utf-8", "surrogateescape")
    seen, misses, before = {}, [], ""
    for line in log.splitlines():
        m = re.search(r' URL:(\S+) \[[^]]*\] -> "(.*)" \[\d+\]$', line)
        if m:
            path = urllib.parse.unquote_to_bytes(urllib.parse.urlsplit(m.group(1)).path)
            seen[path] = os.path.join(os.fsencode(out), os.fsencode(m.group(2)))
        elif " ERROR " in line:
            misses.append(f"{before.strip()} {line.split(' ERROR ', 1)[1]}")
        before = line
    for f, data in sorted(files.items()):
        saved = seen.get(prefix + f)
        if saved is None:
            misses.append(f"{os.fsdecode(f)!r} not fetched")
            continue
        with open(saved, "rb") as s:
            if s.read() != data:
                misses.append(f"{os.fsdecode(f)!r} other bytes")
    return misses


def main():
    base, tree, sub = sys.argv[1].rstrip("/"), sys.argv[2], sys.argv[3].strip("/")
    parts = urllib.parse.urlsplit(base)
    files, dirs = read_tree(os.path.join(tree, sub))
    prefix = b"/" + os.fsencode(sub) + b"/"
    cases = trailing_slash_cases(base, prefix, files, dirs)
    n = len(cases)
    with tempfile.TemporaryDirectory() as work:
        check("curl -L follows every trailing-slash redirect", follow_with_curl(cases, work), n)
        check("urllib follows every trailing-slash redirect", follow_with_urllib(cases), n)
        check("http.client follows every trailing-slash redirect",
              follow_with_http_client(cases, parts.hostname, parts.port), n)

        check("wget -r -np mirrors every file", mirror_with_wget(base, prefix, files, work),
              len(files))

        url = base + urllib.parse.quote(prefix)
        out = os.path.join(work, "rclone")
        r = subprocess.run(["rclone", "copy", "--config", os.path.join(work, "rclone.conf"),
                            "--http-url", url, "--timeout", "10s", "--retries", "1",
                            ":http:", out], capture_output=True, text=True)
        check("rclone copy from an http remote copies every file", compare_copy(files, out, r),
              len(files))

        out = os.path.join(work, "lftp")
        r = subprocess.run(["lftp", "-c", "set net:max-retries 1; set net:timeout 10; "
                            f"set cmd:fail-exit yes; open '{url}'; mirror . '{out}'"],
                           capture_output=True, text=True)
        check("lftp mirror copies every file", compare_copy(files, out, r), len(files))
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())

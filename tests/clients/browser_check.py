"""Headless Chromium against a running staticd.

  python3 browser_check.py BASE_URL TREE

TREE is the directory staticd serves at BASE_URL; it must hold odd/ (a
tree of awkward names) and media/video.html with media/clip.webm. Prints "ok NAME" or "not ok NAME:
reason" per check and exits non-zero if any failed.
"""

import os
import sys
import urllib.parse

from webdriver import Browser

results = []


def check(name, cond, detail=""):
    results.append(cond)
    print(f"ok {name}" if cond else f"not ok {name}: {detail}", flush=True)


FETCH = """
const done = arguments[arguments.length - 1];
fetch(arguments[0]).then(async r => done({status: r.status, bytes: Array.from(
    new Uint8Array(await r.arrayBuffer()))})).catch(e => done({status: 0, error: String(e)}));
"""


def shown(name, directory):
    """The text Chromium shows for an entry: the name read as UTF-8 (a
    Latin-1 byte becomes U+FFFD), directories with a slash."""
    return name.decode("utf-8", "replace") + ("/" if directory else "")


def listing_links(b, base, tree):
    """Every link of every listing below odd/, as Chromium's HTML parser
    reads it, leads to its own entry: a directory opens its listing, a file
    is fetched with status 200 and the bytes on disk."""
    root = os.fsencode(os.path.join(tree, "odd"))
    followed, misses = 0, []
    pending = [(b"", base + "/odd/")]  # directories below odd/, and their links
    while pending:
        rel, url = pending.pop(0)
        here = os.path.join(root, rel)
        names = sorted(os.listdir(here))
        b.get(url)
        anchors = b.elements("pre a")
        texts = [b.property(a, "textContent") for a in anchors]
        want = [shown(n, os.path.isdir(os.path.join(here, n))) for n in names]
        if texts != want:
            misses.append(f"listing of {rel!r} shows {texts}")
            continue
        hrefs = [b.property(a, "href") for a in anchors]
        for name, href in zip(names, hrefs):
            full = os.path.join(here, name)
            path = b"/odd/" + os.path.join(rel, name)
            got = urllib.parse.unquote_to_bytes(urllib.parse.urlsplit(href).path)
            followed += 1
            if os.path.isdir(full):
                if got != path + b"/":
                    misses.append(f"{path!r} linked as {href}")
                else:
                    pending.append((os.path.join(rel, name) + b"/", href))
                continue
            with open(full, "rb") as f:
                data = f.read()
            r = b.run_async(FETCH, href)
            if got != path or r.get("status") != 200 or bytes(r.get("bytes", [])) != data:
                misses.append(f"{path!r} linked as {href}: {r.get('status')} {r.get('error', '')}")
    check(f"every listing link below odd/ leads to its entry ({followed} followed)",
          followed > 0 and not misses, "; ".join(misses[:8]))


SEEK = """
const done = arguments[arguments.length - 1];
const v = document.querySelector('video');
const fail = (why) => done({ok: false, why});
v.addEventListener('error', () => fail('media error ' + (v.error && v.error.code)));
function seek() {
  const target = v.duration * 0.9;
  v.addEventListener('seeked', () => done({
    ok: true, target, currentTime: v.currentTime, duration: v.duration,
    seekable: v.seekable.length ? v.seekable.end(0) : 0}), {once: true});
  v.currentTime = target;
}
if (v.readyState >= 1) seek(); else v.addEventListener('loadedmetadata', seek, {once: true});
"""


def video_seek(b, base, tree):
    """A <video> seeks to 90%: the browser asks for a range past the start
    and staticd answers it 206 with the matching Content-Range."""
    size = os.path.getsize(os.path.join(tree, "media", "clip.webm"))
    b.network_log()  # drop what earlier checks logged
    b.get(base + "/media/video.html")
    r = b.run_async(SEEK)
    check("video fires seeked", r.get("ok") is True, str(r))
    if not r.get("ok"):
        return
    check("video currentTime lands on the target",
          abs(r["currentTime"] - r["target"]) < 1.0, str(r))
    check("video is seekable to its end", r["seekable"] >= r["duration"] - 0.5, str(r))

    clip = base + "/media/clip.webm"
    ranges = {}   # requestId -> Range header sent
    answers = {}  # requestId -> (status, Content-Range)
    for m in b.network_log():
        p = m.get("params", {})
        if m["method"] == "Network.requestWillBeSent" and p["request"]["url"] == clip:
            rng = {k.lower(): v for k, v in p["request"]["headers"].items()}.get("range")
            if rng:
                ranges[p["requestId"]] = rng
        elif m["method"] == "Network.responseReceived" and p["response"]["url"] == clip:
            h = {k.lower(): v for k, v in p["response"]["headers"].items()}
            answers[p["requestId"]] = (p["response"]["status"], h.get("content-range"))
    later = []
    for rid, rng in ranges.items():
        start = int(rng.removeprefix("bytes=").split("-")[0])
        if start > 0 and rid in answers:
            later.append((start, answers[rid]))
    check("seeking sent a Range request past the start", bool(later), f"ranges {ranges}")
    good = [s for s, (status, cr) in later if status == 206 and cr == f"bytes {s}-{size - 1}/{size}"]
    check("every such range was answered 206 with its Content-Range",
          later and len(good) == len(later), f"{later}")


def main():
    base, tree = sys.argv[1].rstrip("/"), sys.argv[2]
    with Browser() as b:
        for step in (listing_links, video_seek):
            try:
                step(b, base, tree)
            except Exception as e:  # a driver failure fails the step, not the run
                check(step.__name__, False, f"{type(e).__name__}: {e}")
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())

"""Headless Chromium against a running staticd.

  python3 browser_check.py BASE_URL TREE

TREE is the directory staticd serves at BASE_URL; it must hold odd/ (a
directory of awkward names, each file holding its own name) and
media/video.html with media/clip.webm. Prints "ok NAME" or "not ok NAME:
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


def listing_links(b, base, tree):
    """Every link of the odd/ listing, clicked, lands on its own entry."""
    odd = os.path.join(tree, "odd")
    expected = sorted(os.listdir(odd), key=os.fsencode)
    b.get(base + "/odd/")
    texts = [b.property(a, "textContent") for a in b.elements("pre a")]
    shown = [n + "/" if os.path.isdir(os.path.join(odd, n)) else n for n in expected]
    check("listing shows every entry in byte order", texts == shown, f"{texts} != {shown}")

    for i, name in enumerate(expected):
        b.get(base + "/odd/")
        anchors = b.elements("pre a")
        if i >= len(anchors):
            check(f"link {name!r}", False, "missing from the listing")
            continue
        b.click(anchors[i])
        path = urllib.parse.unquote(urllib.parse.urlsplit(b.url()).path)
        full = os.path.join(odd, name)
        if os.path.isdir(full):
            inner = sorted(os.listdir(full), key=os.fsencode)
            got = [b.property(a, "textContent") for a in b.elements("pre a")]
            check(f"link {name!r} opens the directory listing",
                  path == f"/odd/{name}/" and got == inner, f"at {path}: {got}")
        else:
            with open(full, encoding="utf-8") as f:
                want = f.read()
            body = b.run("return document.body ? document.body.innerText : null;")
            check(f"link {name!r} opens the file", path == f"/odd/{name}" and body == want,
                  f"at {path}: {body!r}")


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

#!/usr/bin/env bash
# Real clients against a real staticd over 127.0.0.1: curl (whole file,
# range, resume of a cut download, conditional GET), wget -c, aria2c with
# four parallel ranges, Python's http.client, and headless Chromium
# (seeking in a <video>). A tree of awkward names (odd/) is reached with
# zero misses by curl -L, urllib and http.client through the trailing-slash
# redirects, and by Chromium, wget -r, rclone and lftp through the listings.
#   bash tests/clients/run.sh [STATICD]      (default build/staticd)
# Needs curl, wget, aria2, ffmpeg, chromium, chromium-driver, rclone and
# lftp; installs nothing itself (.ci/run does).
set -uo pipefail
cd "$(dirname "$0")/../.."
here=$PWD/tests/clients
export PYTHONDONTWRITEBYTECODE=1 NO_PROXY='*' no_proxy='*' # loopback only, never a proxy
bin=$(realpath "${1:-build/staticd}")
[ -x "$bin" ] || { echo "no staticd binary at $bin (build it first)" >&2; exit 1; }
for tool in curl wget aria2c ffmpeg chromium chromedriver rclone lftp python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

work=$(mktemp -d)
tree=$work/tree
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "ok $1"; }
fail() { failed=$((failed + 1)); echo "not ok $1${2:+: $2}"; }
# Counts the "ok"/"not ok" lines of a checker script; a checker that fails
# without printing one still counts as a failure.
tally() {
  local name=$1 out status
  shift
  out=$("$@" 2>&1)
  status=$?
  printf '%s\n' "$out"
  passed=$((passed + $(grep -c '^ok ' <<<"$out")))
  failed=$((failed + $(grep -c '^not ok ' <<<"$out")))
  if [ "$status" -ne 0 ] && ! grep -q '^not ok ' <<<"$out"; then fail "$name" "exit status $status"; fi
}

# The served tree.
mkdir -p "$tree/odd/files" "$tree/odd/dirs" "$tree/media" "$work/dl"
printf 'Hello from staticd.\n' >"$tree/hello.txt"
head -c $((8 * 1024 * 1024 + 123)) /dev/urandom >"$tree/big.bin"
# Each awkward name as a file, and as a directory holding a file of that
# name: names that escape wrongly in a link or a redirect ("#", "?", "%",
# high bytes), that an HTML parser reads as a character reference ("&copy"
# and the rest), that look like a scheme (":"), and the bare "*".
names=("a space" "hash#1" "why?" "100%" "%41" "R&D" "a&copy" "x&lt;y" "d&amp" "<tag>"
       'say "hi"' "it's" "a:b" "*" 'back\slash' "café" $'lat\xe9' ".hidden")
for n in "${names[@]}"; do
  printf 'file: %s\n' "$n" >"$tree/odd/files/$n"
  mkdir "$tree/odd/dirs/$n"
  printf 'inner: %s\n' "$n" >"$tree/odd/dirs/$n/$n"
done
# A 20 s WebM, noisy so that it is a few megabytes and a seek near its end
# needs bytes the browser has not fetched yet.
ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i "testsrc=size=320x240:rate=25:duration=20" \
  -vf "noise=alls=60:allf=t" -c:v libvpx -deadline realtime -cpu-used 8 -b:v 1200k -g 25 -an \
  "$tree/media/clip.webm" || { echo "ffmpeg failed" >&2; exit 1; }
cat >"$tree/media/video.html" <<'EOF'
<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>clip</title></head>
<body><video src="clip.webm" preload="metadata" muted width="320" height="240"></video></body></html>
EOF

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
for _ in 1 2 3; do
  port=$(free_port)
  "$bin" -p "$port" -static "$tree" 2>"$work/log" &
  pid=$!
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && break 2
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; pid=
done
[ -n "$pid" ] || { echo "staticd did not start: $(cat "$work/log")" >&2; exit 1; }
url=http://127.0.0.1:$port
size=$(stat -c %s "$tree/big.bin")
echo "staticd pid $pid on port $port"

# --- curl
dl=$work/dl
code=$(curl -sS -D "$dl/h" -o "$dl/whole" -w '%{http_code}' "$url/big.bin")
if [ "$code" = 200 ] && cmp -s "$dl/whole" "$tree/big.bin" && grep -qi "^content-length: $size"$'\r$' "$dl/h"; then
  pass "curl whole file"
else fail "curl whole file" "status $code"; fi

code=$(curl -sS -r 1000-1999 -D "$dl/h" -o "$dl/range" -w '%{http_code}' "$url/big.bin")
if [ "$code" = 206 ] && cmp -s "$dl/range" <(tail -c +1001 "$tree/big.bin" | head -c 1000) \
   && grep -q "^Content-Range: bytes 1000-1999/$size"$'\r$' "$dl/h"; then
  pass "curl range 1000-1999"
else fail "curl range 1000-1999" "status $code"; fi

head -c 3000001 "$tree/big.bin" >"$dl/cut"
code=$(curl -sS -C - -D "$dl/h" -o "$dl/cut" -w '%{http_code}' "$url/big.bin")
if [ "$code" = 206 ] && cmp -s "$dl/cut" "$tree/big.bin" \
   && grep -q "^Content-Range: bytes 3000001-$((size - 1))/$size"$'\r$' "$dl/h"; then
  pass "curl -C - resumes a cut download"
else fail "curl -C - resumes a cut download" "status $code"; fi

touch -r "$tree/hello.txt" "$dl/same-date"
code=$(curl -sS -z "$dl/same-date" -o "$dl/cond" -w '%{http_code}' "$url/hello.txt")
if [ "$code" = 304 ] && [ ! -s "$dl/cond" ]; then pass "curl -z, unchanged file: 304"
else fail "curl -z, unchanged file: 304" "status $code"; fi
touch -d '2001-01-01 00:00:00 UTC' "$dl/old-date"
code=$(curl -sS -z "$dl/old-date" -o "$dl/cond" -w '%{http_code}' "$url/hello.txt")
if [ "$code" = 200 ] && cmp -s "$dl/cond" "$tree/hello.txt"; then pass "curl -z, newer file: 200"
else fail "curl -z, newer file: 200" "status $code"; fi
code=$(curl -sS -z "-$dl/old-date" -o /dev/null -w '%{http_code}' "$url/hello.txt")
if [ "$code" = 412 ]; then pass "curl -z -date (If-Unmodified-Since): 412"
else fail "curl -z -date (If-Unmodified-Since): 412" "status $code"; fi

# --- wget -c
mkdir "$dl/wget"
head -c 1234567 "$tree/big.bin" >"$dl/wget/big.bin"
if (cd "$dl/wget" && wget -q -S -c "$url/big.bin" 2>"$dl/wget.log") \
   && cmp -s "$dl/wget/big.bin" "$tree/big.bin" && grep -q 'HTTP/1.1 206 Partial Content' "$dl/wget.log"; then
  pass "wget -c resumes with a range"
else fail "wget -c resumes with a range" "$(head -5 "$dl/wget.log")"; fi

# --- aria2c, four connections each fetching its own range
if aria2c --no-conf -q -x4 -s4 --min-split-size=1M --file-allocation=none --allow-overwrite=true \
     --auto-file-renaming=false --max-tries=1 -d "$dl" -o aria.bin --log="$dl/aria.log" \
     --log-level=info "$url/big.bin" && cmp -s "$dl/aria.bin" "$tree/big.bin"; then
  ranges=$(grep -o 'Range: bytes=[0-9]*-[0-9]*' "$dl/aria.log" | sort -u | wc -l)
  partial=$(grep -c 'HTTP/1.1 206 Partial Content' "$dl/aria.log")
  if [ "$ranges" -ge 3 ] && [ "$partial" -ge 3 ]; then pass "aria2c -x4 -s4 parallel ranges"
  else fail "aria2c -x4 -s4 parallel ranges" "$ranges ranges, $partial answers 206"; fi
else fail "aria2c -x4 -s4 parallel ranges" "download failed or differs"; fi

# --- Python http.client, headless Chromium, and the screenshot script
tally "http.client" python3 "$here/http_client_check.py" 127.0.0.1 "$port" "$tree"
tally "chromium" python3 "$here/browser_check.py" "$url" "$tree"
tally "awkward names" python3 "$here/names_check.py" "$url" "$tree" odd
if bash "$here/screenshot.sh" "$work/listing.png" "$bin" >/dev/null && [ -s "$work/listing.png" ]; then
  pass "screenshot of a listing"
else fail "screenshot of a listing"; fi

kill -0 "$pid" 2>/dev/null || fail "staticd still running after the clients"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

#!/usr/bin/env bash
# staticd behind haproxy, nginx (a caching reverse proxy) and varnish, each
# run with its configuration from examples/ as a process of its own on
# loopback ports, with its own files in a temporary folder: never a system
# service, its ports or its files. Two staticd instances serve one tree; in
# front of each sits a byte tap (tests/clients/tap.py) on the port that the
# configurations name, so that what staticd itself answered can be checked.
# An instance "stopped" is its staticd and its tap together.
#   bash tests/clients/proxies.sh [STATICD]      (default build/staticd)
# Checks, through each proxy: requests spread over both instances; with one
# stopped, all go to the other, and both again once it is back; a cached
# object is revalidated with If-Modified-Since (staticd answers 304) and
# refreshed after the file changes; single and multiple ranges; a large file;
# a listing and a redirect byte for byte; and the ambiguous request forms of
# tests/clients/framing.py, on which every proxy and staticd must agree (and
# which, sent to staticd itself, never get a hidden request answered).
# Needs curl, python3, haproxy, nginx and varnish (.ci/run installs them).
#
# What is changed in an example before it runs, and nothing else: the ports
# 8080 (the proxy), 8081 and 8082 (the instances) become free ones, and
# nginx's cache folder /var/cache/nginx/staticd lies in the temporary folder.
# nginx's file is for the http block, so it is included from a main file of
# the test's own (pid, logs and temporary files in the temporary folder).
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
repo=$PWD
here=$repo/tests/clients
export PYTHONDONTWRITEBYTECODE=1 NO_PROXY='*' no_proxy='*'
bin=$(realpath "${1:-build/staticd}")
[ -x "$bin" ] || { echo "no staticd binary at $bin (build it first)" >&2; exit 1; }
for tool in curl python3 haproxy nginx varnishd; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

work=$(mktemp -d)
chmod 755 "$work" # varnish's and nginx's workers read their files here
export CURL_HOME=$work
started=()
stop_all() {
  local p
  for p in "${started[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${started[@]}"; do wait "$p" 2>/dev/null; done
  started=()
}
trap 'stop_all; rm -rf "$work"' EXIT

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "ok $1"; }
fail() { failed=$((failed + 1)); echo "not ok $1${2:+: $2}"; }
check() { # check NAME DETAIL-IF-FAILED 'CONDITION' (shell code, run with eval)
  if eval "$3"; then pass "$1"; else fail "$1" "$2"; fi
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
# Runs a command in the background, remembered for the exit trap; sets $!.
spawn() { "$@" </dev/null & started+=($!); }
# Stops one process that this script started, and forgets it.
stop_pid() {
  local p keep=()
  kill "$1" 2>/dev/null
  wait "$1" 2>/dev/null
  for p in "${started[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  started=("${keep[@]}")
}
# Waits (5 s at most) until PORT accepts connections.
wait_port() {
  local _
  for _ in $(seq 1 100); do
    python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1",int(sys.argv[1])),1)' "$1" \
      2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# --- the tree: both instances serve one tree (hard links, so that a file
# changed is changed for both), but for instance.txt, which names its instance.
tree=$work/tree
mkdir -p "$tree/dir/sub dir" "$work/tap"
head -c $((24 * 1024 * 1024 + 123)) /dev/urandom >"$tree/big.bin"
printf 'version one\n' >"$tree/cached.txt"
touch -d '2001-02-03 04:05:06 UTC' "$tree/cached.txt"
for n in "a space.txt" "hash#1.txt" "100%.txt" "R&D.txt" "café.txt" "x<y>.txt"; do
  printf 'file: %s' "$n" >"$tree/dir/$n"
done
# The bodies that tests/clients/framing.py asks for.
printf 'FORM-BODY-7f3a' >"$tree/form.txt"
printf 'HIDDEN-BODY-9c1e' >"$tree/smug.txt"
printf 'AFTER-BODY-2b5d' >"$tree/after.txt"
for i in 1 2; do
  cp -al "$tree" "$work/tree$i"
  printf 's%s' "$i" >"$work/tree$i/instance.txt"
done
big_size=$(stat -c %s "$tree/big.bin")

# --- the instances: staticd on a port of its own, its tap on the port that
# the configurations name (tport). A short max-age lets the caches go stale
# within the test.
declare -A sport tport spid tpid
for i in 1 2; do sport[$i]=$(free_port) tport[$i]=$(free_port); done
start_instance() {
  local i=$1
  spawn "$bin" -p "${sport[$i]}" -static "$work/tree$i" -appendHeader 'Cache-Control:max-age=1' 2>>"$work/staticd$i.log"
  spid[$i]=$!
  spawn python3 "$here/tap.py" "${tport[$i]}" "${sport[$i]}" "$work/tap" 2>>"$work/tap$i.log"
  tpid[$i]=$!
  wait_port "${sport[$i]}" && wait_port "${tport[$i]}"
}
stop_instance() { stop_pid "${tpid[$1]}"; stop_pid "${spid[$1]}"; }
for i in 1 2; do
  start_instance "$i" || { echo "instance $i did not start: $(cat "$work/staticd$i.log" "$work/tap$i.log")" >&2; exit 1; }
done

# --- the proxies
# The example FILE with its ports and paths made the test's (see the top).
render() {
  sed -e "s/\b8080\b/$2/g" -e "s/\b8081\b/${tport[1]}/g" -e "s/\b8082\b/${tport[2]}/g" \
    -e "s|/var/cache/nginx/staticd|$work/nginx/cache|g" "$repo/examples/$1"
}
# start_proxy NAME PORT: sets ppid.
start_proxy() {
  local name=$1 port=$2
  case $name in
    haproxy)
      render haproxy.cfg "$port" >"$work/haproxy.cfg"
      spawn haproxy -db -f "$work/haproxy.cfg" 2>"$work/haproxy.log" ;;
    nginx)
      mkdir -p "$work/nginx"
      render nginx-cache.conf "$port" >"$work/nginx/staticd.conf"
      cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 256; }
http {
    access_log off;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    include $work/nginx/staticd.conf;
}
CONF
      spawn nginx -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" 2>"$work/nginx.log" ;;
    varnish)
      render varnish.vcl "$port" >"$work/varnish.vcl"
      spawn varnishd -F -a "127.0.0.1:$port" -f "$work/varnish.vcl" -s malloc,256m -n "$work/varnish" \
        2>"$work/varnish.log" >&2 ;;
  esac
  ppid=$!
  wait_port "$port"
}

get() { curl -sS --max-time 30 "$@"; }
# The instance that answers each of N requests for instance.txt through URL,
# one a line (each URL is new, so that no cache answers it).
instances() {
  local n
  for n in $(seq 1 "$2"); do get "$1/instance.txt?q=$RANDOM$n"; echo; done
}
count_of() { grep -cx "$1" <<<"$2"; }
# Polls (TRIES times, 0.5 s apart) until CONDITION holds.
eventually() {
  local _
  for _ in $(seq 1 "$1"); do eval "$2" && return 0; sleep 0.5; done
  return 1
}

balancing() {
  local name=$1 u=$2 got
  got=$(instances "$u" 20)
  check "$name: requests spread over both instances" "s1 $(count_of s1 "$got")x, s2 $(count_of s2 "$got")x" \
    '[ "$(count_of s1 "$got")" -ge 5 ] && [ "$(count_of s2 "$got")" -ge 5 ]'
  stop_instance 2
  # varnish sends a request to a stopped instance (503) until its probe has
  # seen it fail; haproxy and nginx try the other one at once.
  [ "$name" = varnish ] && eventually 20 '[ "$(instances "$u" 3 | sort -u)" = s1 ]'
  got=$(instances "$u" 20)
  check "$name: with one instance stopped all requests go to the other" "$(sort <<<"$got" | uniq -c | tr '\n' ' ')" \
    '[ "$(count_of s1 "$got")" = 20 ]'
  start_instance 2 || fail "$name: instance 2 restarted" "$(cat "$work/staticd2.log" "$work/tap2.log")"
  check "$name: the instance that came back gets requests again" "" \
    'eventually 40 "grep -qx s2 <<<\"\$(instances \"$u\" 4)\""'
}

# staticd_answered PATH LAST-MODIFIED STATUS: a tapped connection carried a
# request for PATH with If-Modified-Since LAST-MODIFIED, and a STATUS answer
# with that Last-Modified.
staticd_answered() {
  python3 - "$work/tap" "$@" <<'PY'
import glob, re, sys
tap, path, date, status = sys.argv[1:]
for up in glob.glob(tap + "/*.up"):
    sent = open(up, "rb").read()
    if not re.search(rb"^GET %s HTTP/1\.1\r\n(?:[^\r\n]+\r\n)*?If-Modified-Since: %s\r\n" % (re.escape(path.encode()), re.escape(date.encode())), sent, re.M | re.I):
        continue
    got = open(up[:-3] + ".down", "rb").read()
    if re.search(rb"^HTTP/1\.1 %s [^\r\n]*\r\n(?:[^\r\n]+\r\n)*?Last-Modified: %s\r\n" % (status.encode(), re.escape(date.encode())), got, re.M):
        sys.exit(0)
sys.exit(1)
PY
}
caching() {
  local name=$1 u=$2 body d1='Sat, 03 Feb 2001 04:05:06 GMT'
  printf 'version one\n' >"$tree/cached.txt"
  touch -d '2001-02-03 04:05:06 UTC' "$tree/cached.txt"
  body=$(get "$u/cached.txt")
  sleep 1.5 # past max-age=1
  check "$name: a stale cached object is revalidated with If-Modified-Since, and staticd answers 304" \
    "$(tail -c 300 "$work/tap"/*.up | tr -d '\r' | grep -i 'cached\|modified' | tail -4)" \
    'eventually 20 "[ \"\$(get \"$u/cached.txt\")\" = \"version one\" ] && staticd_answered /cached.txt \"$d1\" 304"'
  printf 'version two\n' >"$tree/cached.txt"
  touch -d '2002-02-03 04:05:06 UTC' "$tree/cached.txt"
  check "$name: the cached object is refreshed after the file changes" "first: $body" \
    '[ "$body" = "version one" ] && eventually 30 "[ \"\$(get \"$u/cached.txt\")\" = \"version two\" ]"'
  # The added Cache-Control reaches a 404 as well, so the cache keeps that too.
  rm -f "$tree/later.txt" "$work"/tree?/later.txt
  local first second
  first=$(get -o /dev/null -w '%{http_code}' "$u/later.txt")
  for i in "" 1 2; do printf 'later\n' >"$work/tree$i/later.txt"; done
  second=$(get -o /dev/null -w '%{http_code}' "$u/later.txt")
  check "$name: a 404 is cached for its max-age, then the new file is found" "$first, then $second" \
    '[ "$first $second" = "404 404" ] && eventually 30 "[ \"\$(get \"$u/later.txt\")\" = later ]"'
}

# ranges_ok FILE RANGES WHOLE < curl -si output: a 206 with the bytes of
# RANGES of FILE, one part or multipart/byteranges, or with WHOLE=yes a 200
# with all of FILE; prints what is wrong.
cat >"$work/ranges_ok.py" <<'PY'
import re, sys
path, ranges, whole = sys.argv[1:]
raw, data = sys.stdin.buffer.read(), open(path, "rb").read()
head, _, body = raw.partition(b"\r\n\r\n")
lines = head.decode(errors="replace").split("\r\n")
status = (lines[0].split() + ["", "(no answer)"])[1]
h = {k.lower(): v for k, v in (l.split(": ", 1) for l in lines[1:])}
def span(r):
    a, b = r.split("-")
    if not a:
        return len(data) - int(b), len(data) - 1
    return int(a), min(int(b), len(data) - 1)
want = [span(r) for r in ranges.split(",")]
if whole == "yes":
    sys.exit(0 if status == "200" and body == data else f"status {status}, {len(body)} bytes")
if status != "206":
    sys.exit(f"status {status}")
m = re.fullmatch(r"multipart/byteranges; boundary=(\S+)", h.get("content-type", ""))
if len(want) == 1:
    a, b = want[0]
    ok = h.get("content-range") == f"bytes {a}-{b}/{len(data)}" and body == data[a:b + 1]
    sys.exit(0 if ok else f"single part: {h.get('content-range')}, {len(body)} bytes")
if not m:
    sys.exit(f"206 without multipart: {h.get('content-type')}")
parts = body.split(b"--" + m.group(1).encode())
if parts[0] not in (b"", b"\r\n") or parts[-1] not in (b"--\r\n", b"--") or len(parts) - 2 != len(want):
    sys.exit("bad multipart framing")
for (a, b), p in zip(want, parts[1:-1]):
    ph, _, pb = p[2:].partition(b"\r\n\r\n")
    if f"Content-Range: bytes {a}-{b}/{len(data)}" not in ph.decode().split("\r\n") or pb != data[a:b + 1] + b"\r\n":
        sys.exit(f"part {a}-{b} wrong")
PY
ranges_ok() { python3 "$work/ranges_ok.py" "$@"; }
ranges() {
  local name=$1 u=$2 out whole
  for r in "20000000-20000099" "-50" "0-99,20000000-20000099,-50"; do
    # varnish's configuration asks for the whole file instead of several ranges.
    whole=no
    [[ $name == varnish && $r == *,* ]] && whole=yes
    out=$(get -i -r "$r" "$u/big.bin" | ranges_ok "$tree/big.bin" "$r" "$whole" 2>&1)
    check "$name: Range bytes=$r of a large file" "$out" '[ -z "$out" ]'
  done
  for pass in 1 2; do
    out=$(get "$u/big.bin" | cmp - "$tree/big.bin" 2>&1)
    check "$name: the whole large file ($big_size bytes), request $pass" "$out" '[ -z "$out" ]'
  done
}

listing() {
  local name=$1 u=$2 direct=http://127.0.0.1:${sport[1]} a b
  a=$(get "$direct/dir/" | od -c) b=$(get "$u/dir/" | od -c)
  check "$name: a listing of awkward names is byte for byte staticd's" "$(diff <(echo "$a") <(echo "$b") | head -5)" \
    '[ -n "$a" ] && [ "$a" = "$b" ]'
  # (haproxy writes header names in lower case)
  a=$(get -D - -o /dev/null "$direct/dir" | tr -d '\r' | grep -i '^HTTP/\|^Location:')
  b=$(get -D - -o /dev/null "$u/dir" | tr -d '\r' | grep -i '^HTTP/\|^Location:' | sed 's/^location:/Location:/')
  check "$name: the redirect of /dir to dir/ is staticd's" "direct '$a', through the proxy '$b'" \
    '[ "$a" = "$(printf "HTTP/1.1 301 Moved Permanently\nLocation: dir/")" ] && [ "$a" = "$b" ]'
}

conditional_passthrough() {
  local u=$1 d1='Sat, 03 Feb 2001 04:05:06 GMT' code
  printf 'version one\n' >"$tree/cached.txt"
  touch -d '2001-02-03 04:05:06 UTC' "$tree/cached.txt"
  code=$(get -o /dev/null -w '%{http_code}' -H "If-Modified-Since: $d1" "$u/cached.txt")
  check "haproxy: a conditional GET gets staticd's 304" "status $code" \
    '[ "$code" = 304 ] && staticd_answered /cached.txt "$d1" 304'
}

# Counts the "ok"/"not ok" lines of tests/clients/framing.py ARGS.
framing() {
  local out
  out=$(python3 "$here/framing.py" "$@")
  echo "$out"
  passed=$((passed + $(grep -c '^ok ' <<<"$out")))
  failed=$((failed + $(grep -c '^not ok ' <<<"$out")))
}

echo "== staticd itself"
framing "${sport[1]}" staticd
for name in haproxy nginx varnish; do
  echo "== $name"
  rm -f "$work/tap"/*
  port=$(free_port)
  if ! start_proxy "$name" "$port"; then
    fail "$name: started" "$(cat "$work/$name.log" "$work/nginx/error.log" 2>/dev/null | tail -20)"
    continue
  fi
  u=http://127.0.0.1:$port
  # A proxy with a health check counts both instances up first.
  eventually 40 '[ "$(instances "$u" 4 | sort -u | tr "\n" " ")" = "s1 s2 " ]'
  balancing "$name" "$u"
  if [ "$name" = haproxy ]; then conditional_passthrough "$u"; else caching "$name" "$u"; fi
  ranges "$name" "$u"
  listing "$name" "$u"
  framing "$port" "$name" "$work/tap"
  stop_pid "$ppid"
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

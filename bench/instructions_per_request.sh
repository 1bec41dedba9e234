#!/usr/bin/env bash
# Instructions per request in user space, counted by callgrind (steady on a
# shared machine, unlike timings): the server runs pinned to one CPU under
# valgrind, a warm-up fills its pools, then N keep-alive requests (N new
# connections for churn; for busy, N over eight connections in step, so that
# a round of the server's loop holds several requests, as under load; for
# range, N keep-alive requests for 1 MB of a 2 MiB file) are counted alone.
# The floor serves no ranges, so it is not asked for any.
#   bash bench/instructions_per_request.sh [SERVER] [N]
# SERVER is started as SERVER -p PORT -static ROOT (default build/staticd),
# or, when its name starts with "floor", as the comparison's reference
# server: SERVER PORT ROOT 1.
# KEEP=PREFIX keeps each callgrind profile as PREFIX.small and so on.
# callgrind_control cannot reach a staticd that confined itself: count a
# build made with -DSTATICD_CONFINE=OFF (e.g. into build-count/).
set -euo pipefail
bin=$(realpath "${1:-build/staticd}")
n=${2:-2000}
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
mkdir "$work/tree"
head -c 1024 /dev/zero | tr '\0' 'x' >"$work/tree/1k.bin"
head -c 2097152 /dev/zero | tr '\0' 'x' >"$work/tree/2m.bin"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
args=(-p "$port" -static "$work/tree")
case $(basename "$bin") in floor*) args=("$port" "$work/tree" 1) ;; esac
taskset -c 0 valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$work/cg.%p" \
  "$bin" "${args[@]}" 2>"$work/err" &
pid=$!
client() {  # workload count
  python3 - "$port" "$1" "$2" <<'PY'
import socket, sys, time
port, kind, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
path = {"small": "/1k.bin", "notfound": "/no-such-file.bin", "churn": "/1k.bin", "busy": "/1k.bin",
        "range": "/2m.bin"}[kind]
extra = {"churn": "Connection: close\r\n", "range": "Range: bytes=1000000-1999999\r\n"}.get(kind, "")
req = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n{extra}\r\n"
def one(s, send=True):
    if send: s.sendall(req.encode())
    buf = b""
    while b"\r\n\r\n" not in buf: buf += s.recv(65536)
    head, _, body = buf.partition(b"\r\n\r\n")
    length = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0].split(b":")[1])
    got = len(body)
    while got < length: got += len(s.recv(1 << 20))
deadline = time.time() + 60
while True:
    try: socket.create_connection(("127.0.0.1", port)).close(); break
    except OSError:
        if time.time() > deadline: raise
        time.sleep(0.2)
if kind == "churn":
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port)); one(s); s.close()
elif kind == "busy":
    # Eight connections in step: a round of the server's loop sees several
    # requests at once, as under load, rather than one.
    conns = [socket.create_connection(("127.0.0.1", port)) for _ in range(8)]
    for _ in range(n // 8):
        for s in conns: s.sendall(req.encode())
        for s in conns: one(s, False)
    for s in conns: s.close()
else:
    s = socket.create_connection(("127.0.0.1", port))
    for _ in range(n): one(s)
    s.close()
PY
}
kinds="small notfound churn busy range"
case $(basename "$bin") in floor*) kinds="small notfound churn busy" ;; esac
for kind in $kinds; do
  timeout 30 callgrind_control -i on "$pid" >/dev/null 2>&1 ||
    { echo "callgrind_control cannot reach $bin: is it confined?" >&2; exit 1; }
  client "$kind" 200
  sleep 0.3
  callgrind_control -z "$pid" >/dev/null 2>&1
  callgrind_control -i on "$pid" >/dev/null 2>&1
  client "$kind" "$n"
  sleep 0.3
  callgrind_control -i off "$pid" >/dev/null 2>&1
  callgrind_control -d "$kind" "$pid" >/dev/null 2>&1
  sleep 0.5
  f=$(ls -t "$work"/cg.* | head -1)
  total=$(grep '^totals:' "$f" | awk '{print $2}')
  echo "$kind: $((total / n)) instructions per request (user space, $n requests)"
  if [ -n "${KEEP:-}" ]; then cp "$f" "$KEEP.$kind"; fi
done

#!/usr/bin/env bash
# Counts heap allocations per request in steady state: staticd runs with a
# malloc counter preloaded, a warm-up run fills the pools, and the count of a
# second run is divided by its requests. Needs wrk and a C compiler.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -x build/staticd ] || { echo "build first: bash scripts/test.sh"; exit 1; }
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
cc -shared -fPIC -O2 bench/malloc_counter.c -o "$work/counter.so" -ldl
mkdir "$work/tree"
head -c 1024 /dev/urandom >"$work/tree/1k.bin"
head -c 2097152 /dev/urandom >"$work/tree/2m.bin"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
LD_PRELOAD="$work/counter.so" ./build/staticd -p "$port" -static "$work/tree" 2>"$work/err" &
pid=$!
sleep 0.3
count() { kill -USR1 "$pid"; sleep 0.2; tail -1 "$work/err" | sed 's/mallocs=//'; }
for target in /1k.bin /no-such-file; do
  wrk -t1 -c4 -d1s "http://127.0.0.1:$port$target" >/dev/null
  before=$(count)
  requests=$(wrk -t1 -c4 -d2s "http://127.0.0.1:$port$target" | awk '/requests in/ {print $1}')
  after=$(count)
  echo "$target: $((after - before)) allocations over $requests keep-alive requests"
done
# A single range, sent by sendfile.
range=(-H "Range: bytes=1000000-1999999" "http://127.0.0.1:$port/2m.bin")
wrk -t1 -c4 -d1s "${range[@]}" >/dev/null
before=$(count)
requests=$(wrk -t1 -c4 -d2s "${range[@]}" | awk '/requests in/ {print $1}')
after=$(count)
echo "/2m.bin, one 1 MB range: $((after - before)) allocations over $requests keep-alive requests"
# A new connection per request: what a connection itself costs.
wrk -t1 -c4 -d1s -H "Connection: close" "http://127.0.0.1:$port/1k.bin" >/dev/null
before=$(count)
requests=$(wrk -t1 -c4 -d2s -H "Connection: close" "http://127.0.0.1:$port/1k.bin" |
  awk '/requests in/ {print $1}')
after=$(count)
echo "/1k.bin, Connection: close: $((after - before)) allocations over $requests connections"

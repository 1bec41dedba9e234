#!/usr/bin/env bash
# Macro benchmark: builds staticd (Release) and runs the side-by-side
# comparison with the established servers when it is present beside the
# checkout, else a short wrk run against staticd alone. Extra arguments go
# to the comparison (e.g. --server-cpus 4, --workloads small,large).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTATICD_BENCH=ON >/dev/null
cmake --build build
compare=../shared/bench/compare
if [ -x "$compare" ]; then
  exec "$compare" --staticd "$PWD/build/staticd" "$@"
fi
command -v wrk >/dev/null || { echo "needs wrk (apt-get install wrk)"; exit 1; }
tree=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null; rm -rf "$tree"' EXIT
head -c 1024 /dev/urandom >"$tree/1k.bin"
head -c 65536 /dev/urandom >"$tree/64k.bin"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
./build/staticd -p "$port" -static "$tree" 2>/dev/null &
pid=$!
sleep 0.3
for f in 1k.bin 64k.bin; do
  echo "== GET /$f"
  wrk -t4 -c64 -d5s "http://127.0.0.1:$port/$f"
done

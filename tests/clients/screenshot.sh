#!/usr/bin/env bash
# Takes a PNG screenshot, in headless Chromium, of the listing staticd
# serves for a directory of awkward names.
#   bash tests/clients/screenshot.sh [OUT.png] [STATICD]
# Defaults: tests/clients/listing.png and build/staticd.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=$(realpath -m "${1:-tests/clients/listing.png}")
bin=$(realpath "${2:-build/staticd}")
[ -x "$bin" ] || { echo "no staticd binary at $bin (build it first)" >&2; exit 1; }

work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/tree/files/photos 2026" "$work/tree/files/.config"
cd "$work/tree/files"
for n in "a space.txt" "hash#1.txt" "100%.txt" "why?.txt" "a:b.txt" "R&D.txt" "café.txt" \
         ".hidden" "<tag>.html" "notes.md"; do
  printf 'file: %s\n' "$n" >"$n"
done
cd - >/dev/null

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$bin" -p "$port" -static "$work/tree" 2>"$work/log" &
pid=$!
for _ in $(seq 1 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.05
done

flags=(--headless --disable-gpu --no-first-run --disable-background-networking
       --disable-component-update --disable-sync --hide-scrollbars
       --user-data-dir="$work/profile" --window-size=480,260)
[ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)
chromium "${flags[@]}" --screenshot="$out" "http://127.0.0.1:$port/files/" >"$work/chromium.log" 2>&1 \
  || { cat "$work/chromium.log" >&2; exit 1; }
[ -s "$out" ] || { echo "no screenshot written" >&2; exit 1; }
echo "$out"

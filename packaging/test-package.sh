#!/usr/bin/env bash
# Builds the Debian package, installs it with dpkg, checks the installed
# files and the unit, serves a file with the installed binary the way the
# unit starts it, then removes and purges the package and checks that
# nothing of it is left. Needs root; installs nothing but staticd itself.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() { echo "test-package: FAIL: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "needs root (dpkg -i)"

warnings=$(groff -ww -z -man man/staticd.1 2>&1)
[ -z "$warnings" ] || fail "groff warns about the manual page: $warnings"
deb=$(bash packaging/build-deb.sh build-deb | tail -1)
echo "package: $deb"
dpkg-deb -f "$deb" Depends | grep -q 'libc6 (>=' || fail "Depends lacks the computed libc6 dependency"
dpkg-deb -f "$deb" Depends | grep -q 'libseccomp2 (>=' || fail "Depends lacks libseccomp2 (the filter)"

# Places where an installed or purged package could leave something.
traces() {
  find /usr/bin /usr/sbin /usr/lib/systemd /usr/share/man /usr/share/doc /etc /var/lib/dpkg/info \
       /var/lib/systemd -name '*staticd*' 2>/dev/null | sort
}
if dpkg-query -W staticd >/dev/null 2>&1; then
  echo "removing a staticd package left from an earlier run"
  dpkg -P staticd >/dev/null
fi
before=$(traces)
[ -z "$before" ] || fail "staticd files present before installing: $before"

tree=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$tree"
  if dpkg-query -W -f='${Status}' staticd 2>/dev/null | grep -q installed; then dpkg -P staticd >/dev/null; fi
}
trap cleanup EXIT

dpkg -i "$deb"
for f in /usr/bin/staticd /usr/share/man/man1/staticd.1.gz /usr/lib/systemd/system/staticd.service \
         /etc/default/staticd /usr/share/doc/staticd/copyright /usr/share/doc/staticd/changelog.gz; do
  [ -e "$f" ] || fail "$f not installed"
done
[ "$(dpkg-query -W -f='${Conffiles}' staticd | awk '{print $1}')" = /etc/default/staticd ] \
  || fail "/etc/default/staticd is not a conffile"
gzip -dc /usr/share/man/man1/staticd.1.gz | grep -q '^\.SH SYNOPSIS' || fail "manual page unreadable"
MANWIDTH=80 man -l /usr/share/man/man1/staticd.1.gz 2>/dev/null | grep -q 'appendHeader' \
  || fail "man -l does not render the manual page"
systemd-analyze verify /usr/lib/systemd/system/staticd.service || fail "systemd-analyze verify"
grep -q '^ExecStart=/usr/bin/staticd ' /usr/lib/systemd/system/staticd.service || fail "ExecStart path"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
# Starts the installed binary with the given arguments and waits until it
# answers; sets pid and port.
start() {
  local tries
  for tries in 1 2 3; do
    port=$(free_port)
    /usr/bin/staticd "${@//@PORT@/$port}" 2>"$tree/log" &
    pid=$!
    for _ in $(seq 1 100); do
      curl -s -o /dev/null "http://127.0.0.1:$port/" && return 0
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true; pid=
  done
  fail "staticd did not start: $(cat "$tree/log")"
}
stop() { kill "$pid"; wait "$pid" 2>/dev/null || true; pid=; }

mkdir "$tree/root"
head -c 100000 /dev/urandom >"$tree/root/data.bin"
printf 'hello from the package\n' >"$tree/root/hello.txt"

start -p @PORT@ -static "$tree/root"
curl -sS -D "$tree/head" -o "$tree/got" "http://127.0.0.1:$port/data.bin"
cmp "$tree/got" "$tree/root/data.bin" || fail "downloaded bytes differ"
grep -q '^HTTP/1.1 200 OK' "$tree/head" || fail "status: $(head -1 "$tree/head")"
stop

# The unit's command line: -flag=value forms, an empty header setting means
# none, and a header value with blanks arrives as one argument.
start -p=@PORT@ -static="$tree/root" -appendHeader=
curl -sS -D "$tree/head" -o /dev/null "http://127.0.0.1:$port/hello.txt"
stop
grep -q 'misconfigured' "$tree/log" && fail "an empty -appendHeader= was taken as misconfigured"
grep -qi '^cache-control' "$tree/head" && fail "an empty -appendHeader= added a header"
start -p=@PORT@ -static="$tree/root" "-appendHeader=Cache-Control:public, max-age=60"
curl -sS -D "$tree/head" -o /dev/null "http://127.0.0.1:$port/hello.txt"
stop
grep -q $'^Cache-Control: public, max-age=60\r$' "$tree/head" || fail "added header missing: $(cat "$tree/head")"

dpkg -r staticd
[ ! -e /usr/bin/staticd ] || fail "dpkg -r left /usr/bin/staticd"
[ -e /etc/default/staticd ] || fail "dpkg -r removed the conffile (only a purge should)"
dpkg -P staticd
after=$(traces)
[ -z "$after" ] || fail "left after purge: $after"
! dpkg-query -W staticd >/dev/null 2>&1 || fail "dpkg still knows staticd"
echo "test-package: 1 passed, 0 failed"

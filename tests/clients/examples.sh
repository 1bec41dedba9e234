#!/usr/bin/env bash
# Runs the examples of README.md and man/staticd.1 against the real binary on
# 127.0.0.1 and checks what the text says they do, so that neither document
# goes stale. The commands are read out of the documents themselves (the code
# blocks of the README sections Quick start, Usage, Running as a service,
# Install, Examples with curl, Security and Behind a proxy or load balancer;
# every .nf block of the manual), so an edited example is run as edited, and
# an example this script has no check for fails until one is added here. The
# prose of Behaviour in brief, Security and the manual's flag descriptions is
# checked against a small fixture tree.
#   bash tests/clients/examples.sh [STATICD]      (default build/staticd)
# Needs curl and python3; uses cmake (a staged install from the build
# directory that holds STATICD), systemd-analyze (--offline), and setcap and
# setpriv (as root) where present. Installs nothing.
#
# What is changed in a command before it runs, and nothing else:
#   - the port becomes a free one: "-p 8080" is rewritten, and a command
#     without -p gets "-p PORT" appended; localhost:8043 in a URL becomes
#     127.0.0.1:PORT; "-p 80" after setcap becomes a free port below 1024;
#   - the served root /var/www or /srv/http becomes a small fixture tree;
#     "-static ." and "-static=" run in that tree, and "-static sample" in a
#     directory with a copy of sample/ (its hello.txt dated as the README's
#     output shows) and build/staticd;
#   - "staticd" is the binary under test (on PATH), "sudo" is dropped, the
#     /usr/local of the install commands lies under a DESTDIR, /etc/default/staticd
#     is a scratch file, and setcap works on a copy of the binary, which then
#     runs as the user nobody.
#
# Examples that are not run, and why:
#   README Quick start and Install, "cmake -S . -B build ... && cmake --build build":
#     building is what made the binary under test (CI runs scripts/test.sh first).
#   README Quick start, "bash scripts/test.sh": CI runs it before this script.
#   README Install, "sudo systemctl disable --now staticd": needs a running systemd.
#   README Install, "bash packaging/build-deb.sh" and "sudo apt install ./build-deb/...deb":
#     packaging/test-package.sh builds, installs and removes the package in CI;
#     here only the version in the package's file name is checked.
#   README Running as a service, "sudo systemctl restart staticd", "journalctl -u staticd",
#     "sudo systemctl daemon-reload && sudo systemctl enable --now staticd",
#     "sudo systemctl edit staticd" and STATICD_PORT=80: need a running systemd
#     ("systemd-analyze verify" is run by packaging/test-package.sh). The unit's
#     ExecStart is run here by hand with the settings, as systemd would expand it.
#   README Behaviour in brief, the screenshot (tests/clients/run.sh takes it), and
#     "no time-outs" here and in Security (nothing to observe in bounded time).
#   setcap (README Security, manual SECURITY) without root, setcap and setpriv,
#     or where every port is unprivileged: skipped with a "skip" line.
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
repo=$PWD
export PYTHONDONTWRITEBYTECODE=1 NO_PROXY='*' no_proxy='*'
bin=$(realpath "${1:-build/staticd}")
[ -x "$bin" ] || { echo "no staticd binary at $bin (build it first)" >&2; exit 1; }
for tool in curl python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

work=$(mktemp -d)
chmod 755 "$work"
export CURL_HOME=$work # no ~/.curlrc
servers=()
trap 'for p in "${servers[@]}"; do kill "$p" 2>/dev/null; done; rm -rf "$work"' EXIT

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "ok $1"; }
fail() { failed=$((failed + 1)); echo "not ok $1${2:+: $2}"; }
check() { # check NAME DETAIL-IF-FAILED 'CONDITION' (shell code, run with eval)
  if eval "$3"; then pass "$1"; else fail "$1" "$2"; fi
}
skip() { echo "skip $1 ($2)"; }
unchecked() { fail "example without a check: $1" "add one to tests/clients/examples.sh"; }

# --- fixtures
www=$work/www # the served tree
mkdir -p "$www/dir/sub" "$www/site" "$work/outside" "$work/client" "$work/bin"
printf 'Hello from staticd.\n' >"$www/hello.txt"
head -c 4096 /dev/urandom >"$www/big.iso"
for n in b B a; do echo "$n" >"$www/dir/$n"; done
echo '<h1>site</h1>' >"$www/site/index.html"
printf '<!DOCTYPE html><html><body>sniffed</body></html>' >"$www/page"
echo secret >"$work/outside/secret.txt"
ln -s "$work/outside/secret.txt" "$www/link-out"
ln -s /dev/null "$www/null"
printf 'backslash\n' >"$www/a\\b"
mkdir -p "$www/names/my dir" "$www/names/a:b"
echo rd >"$www/names/R&D.txt"
mkfifo "$www/fifo"
python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$www/sock"
# "staticd" and "./build/staticd" are the binary under test.
ln -s "$bin" "$work/bin/staticd"
export PATH=$work/bin:$PATH
cw=$work/quick # where "./build/staticd -p 8043 -static sample" runs
mkdir -p "$cw/build"
ln -s "$bin" "$cw/build/staticd"
cp -r sample "$cw/sample"
client=$work/client

# --- document extraction
# The lines of README section "## NAME" (its ### subsections included).
section() { awk -v t="## $1" '$0 == t { on = 1; next } on && /^## / { exit } on' README.md; }
# Joins lines that end in a backslash with the next one.
join_continued() {
  awk '{ line = $0; if (buf != "") sub(/^ +/, "", line)
         if (sub(/\\$/, "", line)) { buf = buf line; next }
         print buf line; buf = "" }'
}
# The commands of a README section's code blocks (four-space indent).
code_lines() { sed -n 's/^    //p' | join_continued; }
# Every .nf block of the manual page, roff escapes undone.
man_commands() {
  awk '/^\.nf$/ { on = 1; next } /^\.fi$/ { on = 0; next } on' man/staticd.1 |
    sed -e 's/\\-/-/g' -e "s/\\\\(aq/'/g" -e 's/\\(dq/"/g' -e 's/\\&//g' -e 's/\\e/\\/g' | join_continued
}

# --- servers
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
# start_server DIR COMMAND: runs the shell command COMMAND in DIR with a free
# port put in (see the top); sets pid, port, url and log.
start_server() {
  local dir=$1 cmd=$2 c _
  for _ in 1 2 3; do
    port=$(free_port)
    c=${cmd//@PORT@/$port}
    c=${c//@HEX@/$(printf '0x%X' "$port")}
    c=${c//@OCT@/$(printf '0%o' "$port")}
    if [ "$c" = "$cmd" ]; then
      if [[ $c =~ (^|[[:space:]])--?p([[:space:]]+|=)[0-9]+ ]]; then
        c=$(sed -E "s/(^|[[:space:]])(--?p)([[:space:]]+|=)[0-9]+/\1\2\3$port/" <<<"$c")
      else
        c="$c -p $port"
      fi
    fi
    c=${c//\/var\/www/$www}
    log=$work/log.$port
    # exec, so that $! is the server itself (unit_exec execs on its own).
    [ "$(type -t "${c%% *}")" = function ] || c="exec $c"
    (cd "$dir" && eval "$c") </dev/null 2>"$log" &
    pid=$!
    servers+=("$pid")
    url=http://127.0.0.1:$port
    for _ in $(seq 1 100); do
      curl -s -o /dev/null --max-time 2 "$url/" && return 0
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    stop_server
  done
  echo "could not start: $cmd: $(cat "$log")" >&2
  pid=
  return 1
}
# Stops the server $pid and forgets it, so that the exit trap never kills a
# process that later got the same id.
stop_server() {
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  local p keep=()
  for p in "${servers[@]}"; do [ "$p" = "$pid" ] || keep+=("$p"); done
  servers=("${keep[@]}")
  pid=
}
headers() { curl -sS -o /dev/null -D - --max-time 5 "$@" | tr -d '\r'; }
status_of() { sed -n '1s/^HTTP\/[0-9.]* \([0-9]*\).*/\1/p'; }
header_names() { sed -n '2,$s/:.*//p' | sort | tr '\n' ' '; }
plain_names=$(printf '%s\n' Accept-Ranges Content-Length Content-Type Date Last-Modified | sort | tr '\n' ' ')

# The header line a -appendHeader setting adds: name in canonical form, value
# as given (split at the first colon).
canonical() {
  local IFS=- w out=()
  for w in $1; do w=${w,,}; out+=("${w^}"); done
  echo "${out[*]}"
}
added_line() { echo "$(canonical "${1%%:*}"): ${1#*:}"; }
# The -appendHeader value of a staticd command line, or nothing.
append_arg() {
  local -a a
  local i
  eval "a=( ${1#* } )"
  for ((i = 0; i < ${#a[@]}; i++)); do
    case ${a[i]} in
      -appendHeader | --appendHeader) echo "${a[i + 1]:-}"; return ;;
      -appendHeader=* | --appendHeader=*) echo "${a[i]#*=}"; return ;;
    esac
  done
}
# under_stage_of DIR WORDS: every absolute path among WORDS lies below DIR.
under_stage_of() {
  local w
  for w in $2; do [[ $w != /* || $w == "$1"/* ]] || return 1; done
}
# The server at $url serves the tree ROOT.
serves() { [ "$(curl -sS --max-time 5 "$url/hello.txt")" = "$(cat "$1/hello.txt")" ]; }
# added_everywhere LINE: the header line LINE comes exactly once with a file,
# a listing, a redirect, a 404, a 416 and a 304 ($www or a tree like it).
added_everywhere() {
  local line=$1 want path extra h code n bad="" lm
  lm=$(headers "$url/hello.txt" | sed -n 's/^Last-Modified: //p')
  while IFS='|' read -r want path extra; do
    h=$(headers ${extra:+-H "$extra"} "$url$path")
    code=$(status_of <<<"$h")
    n=$(grep -cFx -- "$line" <<<"$h")
    [ "$code" = "$want" ] && [ "$n" = 1 ] || bad+=" $path: status $code, $n times;"
  done <<EOF
200|/hello.txt|
200|/dir/|
301|/dir|
404|/no-such-file|
416|/hello.txt|Range: bytes=500-600
304|/hello.txt|If-Modified-Since: $lm
EOF
  [ -z "$bad" ] || { echo "$bad"; return 1; }
}
# A documented staticd command line: started as written, serving the tree it
# names, adding the header it names.
server_example() {
  local where=$1 cmd=$2 root=$www dir=$www arg out
  [[ $cmd == *"-static sample"* ]] && { dir=$cw; root=$cw/sample; }
  start_server "$dir" "$cmd" || { fail "$where: $cmd" "did not start"; return 1; }
  arg=$(append_arg "$cmd")
  if [ -z "$arg" ]; then
    check "$where: $cmd" "does not serve its root" 'serves "$root"'
  elif ! serves "$root"; then
    fail "$where: $cmd" "does not serve its root"
  elif out=$(added_everywhere "$(added_line "$arg")"); then
    pass "$where: $cmd adds '$(added_line "$arg")'"
  else
    fail "$where: $cmd" "header '$(added_line "$arg")' missing:$out"
  fi
}

low_port() { # a free port below 1024 (binding it needs root)
  python3 -c '
import random, socket
for p in random.sample(range(600, 1024), 50):
    try:
        socket.socket().bind(("127.0.0.1", p)); print(p); break
    except OSError: pass'
}
# setcap_example SETCAP [RUN]: SETCAP gives a copy of the binary the
# capability, then RUN (default "staticd -p 80 -static DIR") starts it as the
# user nobody, with the copy first on PATH, on a free port below 1024.
setcap_example() {
  local cmd=$1 run=${2:-staticd -p 80 -static /srv/http} capdir=$work/cap lp out c nobody
  if [ "$(id -u)" != 0 ] || ! command -v setcap >/dev/null || ! command -v setpriv >/dev/null || ! id nobody >/dev/null 2>&1; then
    skip "$cmd" "needs root, setcap, setpriv and a user nobody"; return
  fi
  rm -rf "$capdir"
  mkdir -p "$capdir/root"
  cp "$bin" "$capdir/staticd"
  cp "$www/hello.txt" "$capdir/root/"
  chmod -R a+rX "$capdir"
  lp=$(low_port)
  [ -n "$lp" ] && [ "$lp" -lt "$(cat /proc/sys/net/ipv4/ip_unprivileged_port_start 2>/dev/null || echo 1024)" ] ||
    { skip "$cmd" "no privileged port to try"; return; }
  run=$(sed -E "s/(^|[[:space:]])(--?p)([[:space:]]+|=)[0-9]+/\1\2\3$lp/; s|/srv/http|$capdir/root|g" <<<"$run")
  nobody=(setpriv --reuid="$(id -u nobody)" --regid="$(id -g nobody)" --clear-groups env PATH="$capdir:/usr/bin:/bin")
  out=$(timeout 10 "${nobody[@]}" bash -c "exec $run" 2>&1 </dev/null)
  check "exit status 1: port $lp without the capability: 'listen tcp :$lp: bind: permission denied'" "$out" \
    'grep -q "listen tcp :$lp: bind: permission denied" <<<"$out"'
  c=${cmd#sudo }
  c=${c//\/usr\/bin\/staticd/$capdir/staticd}
  c=${c//\/usr\/local\/bin\/staticd/$capdir/staticd}
  under_stage_of "$capdir" "$c" || { fail "$cmd" "names a file outside the scratch copy"; return; }
  if ! eval "$c" 2>"$work/setcap.err"; then skip "$cmd" "setcap failed here: $(cat "$work/setcap.err")"; return; fi
  "${nobody[@]}" bash -c "exec $run" 2>"$work/cap.log" </dev/null &
  pid=$!
  servers+=("$pid")
  out=
  for _ in $(seq 1 100); do
    out=$(curl -s --max-time 2 "http://127.0.0.1:$lp/hello.txt") && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  check "$cmd, then as nobody: $run" "$(cat "$work/cap.log")" '[ "$out" = "$(cat "$www/hello.txt")" ]'
  stop_server
}
# ============================================================ README
echo "== README: Quick start"
while IFS= read -r line; do
  case $line in
    "bash scripts/test.sh") skip "$line" "CI runs it before this script" ;;
    "cmake "*" && ./build/staticd "*)
      skip "${line% && *}" "building made the binary under test"
      cmd=${line##* && }
      if start_server "$cw" "$cmd"; then
        body=$(curl -sS "$url/")
        listing=$(curl -sS "$url/docs/")
        check "quick start: / is the sample's index page" "" '[ "$body" = "$(cat "$cw/sample/index.html")" ]'
        check "quick start: /docs/ is a listing" "$listing" \
          'grep -qF "<a href=\"notes.md\">notes.md</a>" <<<"$listing"'
        check "log line on start: 'YYYY/MM/DD HH:MM:SS Listening at 0.0.0.0:PORT...'" "$(cat "$log")" \
          'grep -Eqx "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Listening at 0\.0\.0\.0:$port\.\.\." "$log"'
        stop_server
      else fail "quick start: $cmd" "did not start"; fi
      ;;
    *) unchecked "$line" ;;
  esac
done < <(section "Quick start" | code_lines)

echo "== README: Usage"
usage=$("$bin" -h 2>&1 </dev/null)
usage_status=$?
while IFS= read -r line; do
  case $line in
    "staticd ["*)
      missing=
      for f in $(grep -o -- '-[A-Za-z]\+' <<<"$line"); do
        grep -q -- "^  $f " <<<"$usage" || missing+=" $f"
      done
      check "usage: -h prints the flags of '$line' and exits 2" "status $usage_status, missing:$missing" \
        '[ "$usage_status" = 2 ] && [ -z "$missing" ]'
      ;;
    "staticd "*) server_example "usage" "$line" && stop_server ;;
    *) unchecked "$line" ;;
  esac
done < <(section "Usage" | code_lines)
# The flag table: defaults as the usage text gives them, and the port forms.
table=$(section "Usage" | grep '^| `-')
for row in "-p|(default $(sed -nE 's/^\| `-p` \| ([^ ]+) .*/\1/p' <<<"$table"))" \
           "-static|(default \"$(sed -nE 's/^\| `-static` \| ([^ ]+) .*/\1/p' <<<"$table")\")"; do
  flag=${row%%|*} want=${row#*|}
  check "usage: default of $flag is $want in -h" "$usage" 'grep -qF -- "$want" <<<"$usage"'
done
for form in "-p @HEX@ -static $www" "-p @OCT@ -static $www" "--p=@PORT@ --static=$www"; do
  if start_server "$work" "staticd $form"; then
    check "flags: staticd $form" "does not serve the tree" 'serves "$www"'
    stop_server
  else fail "flags: staticd $form" "did not start"; fi
done
# Command-line errors exit 2 with the error and the usage text; a failure to
# listen exits 1 with one log line giving the reason (after the start line).
while IFS='|' read -r args want pattern; do
  out=$(eval "timeout 10 '$bin' $args" 2>&1 </dev/null)
  got=$?
  reasons=$(grep -Evc 'Listening at' <<<"$out")
  if [ "$got" = "$want" ] && grep -Eq -- "$pattern" <<<"$out" \
     && { [ "$want" != 1 ] || [ "$reasons" = 1 ]; }; then
    pass "exit status $want: staticd $args"
  else fail "exit status $want: staticd $args" "status $got: $out"; fi
done <<'EOF'
-bogus|2|^flag provided but not defined: -bogus$
-p 08|2|^Usage of
-p 70000|1|^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} listen tcp
EOF
# -appendHeader forms: canonical name, split at the first colon only, and a
# setting without a colon is logged and ignored.
while IFS='|' read -r arg want; do
  if ! start_server "$work" "staticd -static '$www' -appendHeader '$arg'"; then
    fail "-appendHeader '$arg'" "did not start"; continue
  fi
  h=$(headers "$url/hello.txt")
  if [ "$want" = none ]; then
    check "-appendHeader '$arg' is logged and ignored" "$(cat "$log"); $h" \
      'grep -Eqx "[0-9/]{10} [0-9:]{8} appendHeader misconfigured; ignoring\." "$log" &&
       [ "$(header_names <<<"$h")" = "$plain_names" ]'
  else
    check "-appendHeader '$arg' adds '$want'" "$h" 'grep -qFx -- "$want" <<<"$h"'
  fi
  stop_server
done <<'EOF'
x-frame-options:DENY|X-Frame-Options: DENY
Link:<http://a.example/x>; rel=up|Link: <http://a.example/x>; rel=up
no colon here|none
EOF

echo "== README: Running as a service"
# The unit's ExecStart, run the way systemd expands it: Environment= defaults,
# then the settings file, each ${VAR} replaced inside its word as one argument.
unit_exec() { # SETTINGS PORT ROOT
  local unit=$repo/packaging/staticd.service w name
  local -a env words argv=()
  set -f
  read -ra env <<<"$(sed -n 's/^Environment=//p' "$unit")"
  for w in "${env[@]}"; do export "$w"; done
  sed -e "s|^STATICD_PORT=.*|STATICD_PORT=$2|" -e "s|^STATICD_ROOT=.*|STATICD_ROOT=$3|" "$1" >"$1.run"
  set -a
  . "$1.run"
  set +a
  read -ra words <<<"$(sed -n 's/^ExecStart=//p' "$unit")"
  for w in "${words[@]}"; do
    while [[ $w =~ \$\{([A-Za-z_][A-Za-z0-9_]*)\} ]]; do
      name=${BASH_REMATCH[1]}
      w=${w//"\${$name}"/"${!name}"}
    done
    argv+=("$w")
  done
  argv[0]=$bin
  exec "${argv[@]}"
}
# service_example NAME SETTINGS-FILE: the unit with these settings serves the
# tree and adds STATICD_HEADER's header, or none when it is empty.
service_example() {
  local name=$1 file=$2 setting h
  setting=$(set -a; . "$file"; echo "${STATICD_HEADER-}")
  start_server "$work" "unit_exec '$file' @PORT@ '$www'" || { fail "$name" "did not start"; return; }
  h=$(headers "$url/hello.txt")
  if ! serves "$www"; then fail "$name" "does not serve STATICD_ROOT"
  elif [ -z "$setting" ]; then
    check "$name: no header added, nothing logged" "$h $(cat "$log")" \
      '[ "$(header_names <<<"$h")" = "$plain_names" ] && ! grep -q misconfigured "$log"'
  elif out=$(added_everywhere "$(added_line "$setting")"); then
    pass "$name: adds '$(added_line "$setting")'"
  else fail "$name" "header '$(added_line "$setting")' missing:$out"; fi
  stop_server
}
settings=$work/settings
: >"$settings"
while IFS= read -r line; do
  case $line in
    STATICD_*=*) echo "$line" >>"$settings" ;;
    "sudo systemctl "* | "journalctl "*) skip "$line" "needs a running systemd" ;;
    "sudo cp /usr/local/share/doc/staticd/staticd.default /etc/default/staticd")
      # The install section checks that the installed file is this one.
      c=${line#sudo }
      c=${c/\/usr\/local\/share\/doc\/staticd\/staticd.default/$repo/packaging/staticd.default}
      c=${c/\/etc\/default\/staticd/$work/default-staticd}
      eval "$c" && service_example "service: $line, then the unit" "$work/default-staticd"
      ;;
    *) unchecked "$line" ;;
  esac
done < <(section "Running as a service" | code_lines)
if [ -s "$settings" ]; then
  service_example "service: the settings $(paste -sd' ' "$settings")" "$settings"
  # The quoted value the prose gives as an example of one with blanks.
  quoted=$(section "Running as a service" | grep -o '`STATICD_HEADER="[^`]*"`' | tr -d '`')
  if [ -n "$quoted" ]; then
    grep -v '^STATICD_HEADER=' "$settings" >"$settings.quoted"
    echo "$quoted" >>"$settings.quoted"
    service_example "service: $quoted" "$settings.quoted"
  fi
else fail "service: no settings block found"; fi
claim=$(section "Running as a service" | tr '\n' ' ' | grep -o 'systemd-analyze security staticd` rates it [0-9.]*, "[A-Za-z]*"')
if ! command -v systemd-analyze >/dev/null; then skip "systemd-analyze security staticd" "no systemd-analyze"
elif [ -z "$claim" ]; then fail "service: the systemd-analyze security rating is no longer in the README"
else
  want=$(sed -E 's/.* rates it ([0-9.]+), "([A-Za-z]+)"/\1 \2/' <<<"$claim")
  got=$(systemd-analyze security --offline=yes "$repo/packaging/staticd.service" 2>&1 |
    sed -n 's/.*Overall exposure level for staticd.service: \([0-9.]*\) \([A-Za-z]*\).*/\1 \2/p')
  check "service: systemd-analyze security (offline) rates the unit $want" "got '$got'" '[ "$got" = "$want" ]'
fi

echo "== README: Install"
builddir=$(dirname "$bin")
stage=$work/stage
install_ok=0
can_install() { [ -f "$builddir/cmake_install.cmake" ] && command -v cmake >/dev/null; }

staged_install() {
  local c=${1#sudo } had=0
  c=${c/--install build /--install $builddir }
  [ -f "$builddir/install_manifest.txt" ] && { had=1; cp "$builddir/install_manifest.txt" "$work/manifest.orig"; }
  (export DESTDIR=$stage; eval "$c") >"$work/install.log" 2>&1 || { fail "install: $1" "$(cat "$work/install.log")"; return; }
  # The manifest lists paths without DESTDIR; the build's own one is restored.
  sed "s|^|$stage|" "$builddir/install_manifest.txt" >"$work/install_manifest.txt"
  if [ "$had" = 1 ]; then cp "$work/manifest.orig" "$builddir/install_manifest.txt"
  else rm -f "$builddir/install_manifest.txt"; fi
  install_ok=1
  pass "install: $1 (under DESTDIR)"
  # The table of installed files.
  local row path f bad="" exe
  while IFS= read -r row; do
    path=$(awk -F'|' '{ print $2 }' <<<"$row" | grep -o '`[^`]*`' | head -1 | tr -d '`')
    if [[ $path == */ ]]; then
      for f in $(awk -F'|' '{ print $3 }' <<<"$row" | grep -o '`[^`/ ]*`' | tr -d '`'); do
        [ -f "$stage$path$f" ] || bad+=" $path$f"
      done
    else
      [ -f "$stage$path" ] || bad+=" $path"
    fi
    exe=$(grep -o '`ExecStart` pointing at `[^`]*`' <<<"$row" | sed 's/.*at `\(.*\)`/\1/')
    [ -z "$exe" ] || grep -q "^ExecStart=$exe " "$stage$path" 2>/dev/null || bad+=" ExecStart=$exe"
    [[ $path != */man1/staticd.1.gz ]] || gzip -dc "$stage$path" | cmp -s - man/staticd.1 || bad+=" $path (not man/staticd.1)"
  done < <(section "Install" | grep '^| `/')
  check "install: the files of the README's table are installed" "missing or wrong:$bad" '[ -z "$bad" ]'
  check "install: the installed staticd.default is packaging/staticd.default" "" \
    'cmp -s "$stage/usr/local/share/doc/staticd/staticd.default" packaging/staticd.default'
  check "install: install_manifest.txt lists every installed file" "" \
    '[ "$(cd "$stage" && find . ! -type d | sed "s|^\.||" | sort)" = "$(sed "s|^$stage||" "$work/install_manifest.txt" | sort)" ]'
}
staged_uninstall_part() {
  local c=${1#sudo }
  case $c in
    "systemctl "*) skip "$c" "needs a running systemd" ;;
    "xargs rm -f < build/install_manifest.txt")
      c=${c/build\/install_manifest.txt/$work/install_manifest.txt}
      if [ "$install_ok" != 1 ] || grep -qv "^$stage/" "$work/install_manifest.txt"; then
        fail "uninstall: $1" "no staged install to remove"; return
      fi
      eval "$c" && pass "uninstall: $1 (staged manifest)" || fail "uninstall: $1"
      ;;
    "rmdir "*)
      c=${c// \/usr\/local/ $stage/usr/local}
      under_stage_of "$stage" "$c" || { fail "uninstall: $1" "a path outside /usr/local"; return; }
      if eval "$c"; then
        # What a system has anyway (Debian's base-files) may stay.
        left=$(cd "$stage" && find . | sed 's|^\.||' | sort | tr '\n' ' ')
        check "uninstall: $1 leaves only /usr/local's standard directories" "left: $left" \
          '[ "$left" = " /usr /usr/local /usr/local/bin /usr/local/lib /usr/local/share /usr/local/share/man " ]'
      else fail "uninstall: $1"; fi
      ;;
    *) unchecked "$1" ;;
  esac
}
while IFS= read -r line; do
  case $line in
    "cmake -S "*) skip "$line" "building made the binary under test" ;;
    "sudo cmake --install build --prefix /usr/local")
      if can_install; then staged_install "$line"; else skip "$line" "no CMake build directory next to $bin"; fi ;;
    *"install_manifest.txt"* | "sudo rmdir "*)
      if [ "$install_ok" = 1 ]; then
        while IFS= read -r part; do staged_uninstall_part "$part"; done < <(sed 's/; /\n/g' <<<"$line")
      else skip "$line" "no staged install"; fi
      ;;
    "bash packaging/build-deb.sh") skip "$line" "packaging/test-package.sh runs it in CI" ;;
    "sudo apt install ./build-deb/staticd_"*.deb)
      skip "$line" "packaging/test-package.sh installs the package in CI"
      version=$(sed -n '1s/^staticd (\([^)]*\)).*/\1/p' packaging/changelog)
      check "install: the package file name carries version $version" "$line" \
        'grep -qF "staticd_${version}_" <<<"$line"'
      check "manual page: its header names version $version" "" \
        'grep -q "^\.TH .*\"staticd $version\"" man/staticd.1'
      ;;
    *) unchecked "$line" ;;
  esac
done < <(section "Install" | code_lines)

echo "== README: Examples with curl"
mapfile -t lines < <(section "Examples with curl")
text=$(printf '%s\n' "${lines[@]}" | tr '\n' ' ')
server=$(grep -o 'With `[^`]*` running' <<<"$text" | sed 's/^With `\(.*\)` running$/\1/')
holds=$(grep -o 'holds "[^"]*" and a line feed' <<<"$text" | sed 's/^holds "\(.*\)" and.*/\1/')
check "curl examples: sample/hello.txt holds \"$holds\" and a line feed" "" \
  '[ "$(cat sample/hello.txt; echo .)" = "$(printf "%s\n." "$holds")" ]'
# The file is dated as the README's output shows it.
shown_dates=$(printf '%s\n' "${lines[@]}" | sed -n 's/^    Last-Modified: //p' | sort -u)
if [ "$(wc -l <<<"$shown_dates")" = 1 ] && [ -n "$shown_dates" ]; then
  touch -d "$shown_dates" "$cw/sample/hello.txt"
else fail "curl examples: the outputs show one Last-Modified date" "$shown_dates"; fi
normalise() {
  sed -E 's/^Date: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT$/Date: (a date)/'
}
run_client() { # the command as written, against $url, in $client
  local c=${1//http:\/\/localhost:8043/$url}
  (cd "$client" && timeout 20 bash -c "$c") 2>"$work/client.err" </dev/null
}
# The options of a curl command line: opt -o CMD prints the value of -o.
opt() {
  local -a a
  local i
  eval "a=( $2 )"
  for ((i = 0; i < ${#a[@]}; i++)); do [ "${a[i]}" = "$1" ] && { echo "${a[i + 1]}"; return; }; done
}
url_path() { grep -o 'http://localhost:8043/[^ ]*' <<<"$1" | sed 's|http://localhost:8043||'; }
cat >"$work/multipart.py" <<'EOF'
import re, sys
raw, data = sys.stdin.buffer.read(), open(sys.argv[1], "rb").read()
head, _, body = raw.partition(b"\r\n\r\n")
lines = head.decode().split("\r\n")
h = {k.lower(): v for k, v in (l.split(": ", 1) for l in lines[1:])}
m = re.fullmatch(r"multipart/byteranges; boundary=(\S+)", h.get("content-type", ""))
if lines[0].split()[1] != "206" or not m or int(h.get("content-length", -1)) != len(body):
    sys.exit(f"{lines[0]}, {h}")
parts = body.split(b"--" + m.group(1).encode())
if parts[0] not in (b"", b"\r\n") or parts[-1] != b"--\r\n":
    sys.exit("bad framing")
want = [tuple(map(int, r.split("-"))) for r in sys.argv[2].split(",")]
if len(parts) - 2 != len(want):
    sys.exit(f"{len(parts) - 2} parts")
for (a, b), p in zip(want, parts[1:-1]):
    b = min(b, len(data) - 1)
    ph, _, pb = p[2:].partition(b"\r\n\r\n")
    if f"Content-Range: bytes {a}-{b}/{len(data)}" not in ph.decode().split("\r\n") or pb != data[a:b + 1] + b"\r\n":
        sys.exit(f"part {a}-{b}: {p!r}")
EOF
multipart_ok() { python3 "$work/multipart.py" "$@"; } # FILE RANGES < response
# A command whose output the README shows: the same output, Date aside.
shown_example() {
  local cmd=$1 expected=$2 actual
  actual=$(run_client "$cmd" | tr -d '\r')
  if [ "$(normalise <<<"$actual")" = "$(normalise <<<"$expected")" ]; then pass "curl: $cmd shows what the README shows"
  else fail "curl: $cmd" "$(diff <(normalise <<<"$expected") <(normalise <<<"$actual") | sed 's/^/    /')"; fi
}
curl_example() {
  local cmd=$1 file out path
  path=$(url_path "$cmd")
  case $cmd in
    "curl -i -H 'Range: bytes="*"' http://localhost:8043/"*)
      ranges=$(sed -n "s/.*'Range: bytes=\([0-9,-]*\)'.*/\1/p" <<<"$cmd")
      out=$(run_client "$cmd" | multipart_ok "$cw/sample$path" "$ranges" 2>&1)
      check "curl: $cmd: one multipart/byteranges part per range" "$out" '[ -z "$out" ]' ;;
    "curl -C - -o "*)
      # A cut copy that differs from the server's: only the rest is fetched.
      file=$client/$(opt -o "$cmd")
      head -c 8 "$cw/sample$path" | tr a-z A-Z >"$file"
      run_client "$cmd"
      check "curl: $cmd resumes the cut download" "$(cat "$work/client.err")" \
        '[ "$(cat "$file")" = "$(head -c 8 "$cw/sample$path" | tr a-z A-Z)$(tail -c +9 "$cw/sample$path")" ]' ;;
    "curl -z "*" -o "*)
      file=$client/$(opt -o "$cmd")
      [ -e "$client/$(opt -z "$cmd")" ] || { fail "curl: $cmd" "-z names no local file, so curl drops the condition"; return; }
      echo "local copy" >"$file" # newer than the server's
      run_client "$cmd"
      local kept
      kept=$(cat "$file")
      touch -d '2001-01-01 00:00:00 UTC' "$client/$(opt -z "$cmd")"
      run_client "$cmd"
      check "curl: $cmd keeps a newer local copy and fetches over an older one" "kept '$kept'" \
        '[ "$kept" = "local copy" ] && cmp -s "$file" "$cw/sample$path"' ;;
    *) unchecked "$cmd" ;;
  esac
}
if [ -z "$server" ]; then fail "curl examples: the server they run against is no longer named"
elif ! start_server "$cw" "$server"; then fail "curl examples: $server" "did not start"
else
  i=0
  while [ "$i" -lt "${#lines[@]}" ]; do
    l=${lines[i]}
    i=$((i + 1))
    case $l in
      '    $ '*)
        cmd=${l#'    $ '} expected=
        while [ "$i" -lt "${#lines[@]}" ] && [[ -z ${lines[i]} || ${lines[i]} == '    '* ]]; do
          expected+=${lines[i]#    }$'\n'
          i=$((i + 1))
        done
        shown_example "$cmd" "$expected" ;;
      '    '*) curl_example "${l#    }" ;;
    esac
  done
  stop_server
fi

echo "== README: Behaviour in brief"
# expect NAME STATUS REGEX... -- CURL-ARGS: the answer has STATUS and a line
# matching each REGEX (headers and body, line breaks without CR).
expect() {
  local name=$1 want=$2 re out code missing=
  shift 2
  local -a res=()
  while [ "$1" != -- ]; do res+=("$1"); shift; done
  shift
  out=$(curl -sS -i --max-time 5 --path-as-is "$@" 2>&1 | tr -d '\r')
  code=$(status_of <<<"$out")
  for re in "${res[@]}"; do grep -qE -- "$re" <<<"$out" || missing+=" /$re/"; done
  check "$name" "status $code, no line like$missing" '[ "$code" = "$want" ] && [ -z "$missing" ]'
}
if start_server "$work" "staticd -static '$www'"; then
  expect "a file: Last-Modified, Accept-Ranges, Content-Length, type by extension" 200 '^Last-Modified: ' \
    '^Accept-Ranges: bytes$' '^Content-Length: 20$' '^Content-Type: text/plain; charset=utf-8$' -- "$url/hello.txt"
  expect "a file without extension: type by content sniffing" 200 '^Content-Type: text/html; charset=utf-8$' -- "$url/page"
  expect "a range past the end: 416" 416 '^Content-Range: bytes \*/20$' -- -r 100-200 "$url/hello.txt"
  expect "If-Unmodified-Since before the file's date: 412" 412 -- \
    -H 'If-Unmodified-Since: Sat, 01 Jan 2000 00:00:00 GMT' "$url/hello.txt"
  expect "a directory with index.html: the index" 200 '^<h1>site</h1>$' -- "$url/site/"
  hrefs=$(curl -sS "$url/dir/" | grep -o '<pre>\|href="[^"]*"' | tr '\n' ' ')
  check "a directory without one: a <pre> listing in byte order, directories marked" "$hrefs" \
    '[ "$hrefs" = "<pre> href=\"B\" href=\"a\" href=\"b\" href=\"sub/\" " ]'
  while IFS='|' read -r path location; do
    expect "redirect: $path to $location" 301 "^Location: ${location//./\\.}\$" -- "$url$path"
  done <<'EOF'
/dir|dir/
/hello.txt/|../hello.txt
/site/index.html|./
/dir/../hello.txt|/hello.txt
//hello.txt|/hello.txt
/../outside/secret.txt|/outside/secret.txt
/names/my%20dir|my%20dir/
/names/a:b|./a:b/
EOF
  hrefs=$(curl -sS "$url/names/" | grep -o 'href="[^"]*"' | tr '\n' ' ')
  check "link targets percent-encoded: & as %26, ./ before a colon" "$hrefs" \
    '[ "$hrefs" = "href=\"R%26D.txt\" href=\"./a:b/\" href=\"my%20dir/\" " ]'
  expect "'..' does not climb above the root" 404 -- "$url/outside/secret.txt"
  expect "a symbolic link out of the root is followed" 200 '^secret$' -- "$url/link-out"
  expect "a named pipe is not served (403)" 403 -- "$url/fifo"
  expect "a device (a link to /dev/null) is not served (403)" 403 -- "$url/null"
  expect "a socket is not served (500)" 500 -- "$url/sock"
  expect "POST is answered like GET" 200 '^Hello from staticd\.$' -- -d x "$url/hello.txt"
  expect "DELETE is answered like GET" 200 '^Hello from staticd\.$' -- -X DELETE "$url/hello.txt"
  expect "OPTIONS * gets an empty 200" 200 '^Content-Length: 0$' -- -X OPTIONS --request-target '*' "$url/"
  head_out=$(python3 - "$port" <<'EOF'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
s.sendall(b"HEAD /hello.txt HTTP/1.0\r\n\r\n")
buf = b""
while d := s.recv(65536):
    buf += d
head, sep, rest = buf.partition(b"\r\n\r\n")
print("ok" if sep and not rest and b"\r\nContent-Length: 20\r\n" in head else repr(buf))
EOF
)
  check "HEAD gets the headers alone" "$head_out" '[ "$head_out" = ok ]'
  ka=$(for v in "" "-0 -H Connection:keep-alive" "-0"; do
         curl -sS $v -o /dev/null -o /dev/null -w '%{num_connects}' "$url/hello.txt" "$url/hello.txt"; echo -n ' '
       done)
  check "keep-alive: HTTP/1.1 and HTTP/1.0 keep-alive reuse the connection, plain HTTP/1.0 not" "connects: $ka" \
    '[ "$ka" = "10 10 11 " ]'
  stop_server
else fail "behaviour: staticd -static $www" "did not start"; fi
if start_server "$work" "staticd -static '$www' -appendHeader 'Etag:\"v1\"'"; then
  expect "-appendHeader Etag: If-None-Match with the tag gets 304" 304 -- -H 'If-None-Match: "v1"' "$url/hello.txt"
  expect "-appendHeader Etag: If-Match with another tag gets 412" 412 -- -H 'If-Match: "v2"' "$url/hello.txt"
  expect "-appendHeader Etag: If-Range with the tag keeps the range" 206 -- -H 'If-Range: "v1"' -r 0-1 "$url/hello.txt"
  expect "-appendHeader Etag: If-Range with another tag sends it all" 200 -- -H 'If-Range: "v0"' -r 0-1 "$url/hello.txt"
  stop_server
else fail "behaviour: -appendHeader Etag" "did not start"; fi

echo "== README: Security"
# Requests that try to climb out of the root, as the section lists them, with
# a file where they would land outside it.
echo outside >"$work/x"
climbs=$(section "Security" | grep -v '^    ' | tr '\n' ' ' | grep -o '`/[^`]*`' | tr -d '`')
[ -n "$climbs" ] || fail "security: the list of paths that stay inside the root is gone"
if start_server "$work" "staticd -static '$www'"; then
  for path in $climbs; do
    out=$(curl -sS -i -L --max-redirs 5 --max-time 5 --path-as-is "$url$path" 2>&1 | tr -d '\r')
    check "security: $path stays inside the root" "$(grep '^HTTP\|^Location' <<<"$out" | tr '\n' ' ')" \
      '[ "$(grep "^HTTP/" <<<"$out" | tail -1 | cut -d" " -f2)" = 404 ] && ! grep -q "^outside$" <<<"$out"'
  done
  expect "security: a path with a NUL byte is a 500" 500 -- "$url/a%00b"
  expect "security: a backslash is an ordinary character" 200 '^backslash$' -- "$url/a%5Cb"
  stop_server
else fail "security: staticd -static $www" "did not start"; fi
setcap_cmd=
while IFS= read -r line; do
  case $line in
    "sudo setcap "*) setcap_cmd=$line ;;
    "staticd "*) [ -n "$setcap_cmd" ] && setcap_example "$setcap_cmd" "$line" || unchecked "$line"; setcap_cmd= ;;
    *) unchecked "$line" ;;
  esac
done < <(section "Security" | code_lines)
[ -z "$setcap_cmd" ] || setcap_example "$setcap_cmd"

echo "== README: Behind a proxy or load balancer"
while IFS= read -r line; do
  case $line in
    "staticd "*) server_example "behind a proxy" "$line" && stop_server ;;
    *) unchecked "$line" ;;
  esac
done < <(section "Behind a proxy or load balancer" | code_lines)
# The configurations of its table are there, and tests/clients/proxies.sh runs them.
named=$(section "Behind a proxy or load balancer" | grep -o '^| `examples/[^`]*`' | cut -d'`' -f2)
[ -n "$named" ] || fail "behind a proxy: the table of configurations is gone"
for f in $named; do
  check "behind a proxy: $f is there and tests/clients/proxies.sh runs it" "" \
    '[ -f "$f" ] && grep -qF "${f#examples/}" tests/clients/proxies.sh'
done

# ============================================================ manual page
echo "== manual page: examples"
man_curl='' man_url=''
# The bytes of FILE that curl -r RANGE fetches, all of them without RANGE.
bytes_of() { if [ -n "$2" ]; then tail -c +$((${2%-*} + 1)) "$1" | head -c $((${2#*-} - ${2%-*} + 1)); else cat "$1"; fi; }
man_curl_example() {
  local cmd=$1 path r z o what kept
  path=$(url_path "$cmd") r=$(opt -r "$cmd") z=$(opt -z "$cmd") o=$client/$(opt -o "$cmd")
  if [ -z "$path" ] || [ "$o" = "$client/" ]; then unchecked "$cmd"; return; fi
  what=${r:+bytes $r}
  if [ -z "$z" ]; then
    run_client "$cmd"
    check "curl: $cmd fetches ${what:-the file}" "$(cat "$work/client.err")" 'cmp -s "$o" <(bytes_of "$www$path" "$r")'
    return
  fi
  [ -e "$client/$z" ] || { fail "curl: $cmd" "-z names no file the examples before it leave, so curl drops the condition"; return; }
  echo "unchanged" >"$o" # newer than the server's file
  run_client "$cmd"
  kept=$(cat "$o")
  # The server's file changes after the local copy was made.
  head -c 4096 /dev/urandom >"$www$path"
  touch -d '2001-01-01 00:00:00 UTC' "$client/$z"
  run_client "$cmd"
  check "curl: $cmd asks again only when the file changed" "kept '$kept'" \
    '[ "$kept" = unchanged ] && cmp -s "$o" <(bytes_of "$www$path" "$r")'
}
rm -rf "${client:?}"/*
while IFS= read -r cmd; do
  case $cmd in
    "staticd "*) server_example "manual" "$cmd" && stop_server ;;
    "curl "*)
      if [ -z "$man_curl" ]; then start_server "$work" "staticd -static '$www'" && man_curl=$pid man_url=$url; fi
      url=$man_url man_curl_example "$cmd" ;;
    "setcap "*) setcap_example "$cmd" ;;
    *) unchecked "$cmd" ;;
  esac
done < <(man_commands)
[ -n "$man_curl" ] && { pid=$man_curl; stop_server; }

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

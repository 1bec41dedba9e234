#!/usr/bin/env bash
# Builds the Debian package: a Release build with Debian's hardening flags
# in BUILD_DIR (default build-deb), then cpack -G DEB, then lintian, which
# must report no error. Prints the package's path as the last line.
#   bash packaging/build-deb.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-deb}

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTATICD_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$build" >/dev/null
rm -f "$build"/staticd_*.deb
(cd "$build" && cpack -G DEB >/dev/null 2>&1) || (cd "$build" && cpack -G DEB)
deb=$(ls "$build"/staticd_*.deb)

# Info-level tags are expected and explained in README.md; errors fail.
status=0
report=$(lintian --fail-on error "$deb" 2>&1) || status=$?
printf '%s\n' "$report" | grep -v '^running with root privileges' >&2 || true
[ "$status" -eq 0 ] || { echo "lintian reported errors" >&2; exit 1; }
echo "$deb"

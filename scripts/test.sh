#!/usr/bin/env bash
# Builds staticd (Release) into build/, with the micro benchmarks so that
# they keep compiling, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DSTATICD_TESTS=ON -DSTATICD_BENCH=ON
cmake --build build
ctest --test-dir build --output-on-failure -j "$(nproc)"

#!/usr/bin/env bash
# Configures, builds and runs every test: the simulator suite, the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, the suite cross-built for 32-bit ARM under
# qemu-arm, and the fuzz targets for a bounded time. The simulator suite runs last, so CTest's
# summary closes the output.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh test
jobs=$(nproc)

step() { printf '\n=== %s\n' "$*"; }

step "Simulator build (build/sim)"
cmake --preset sim >/dev/null
cmake --build --preset sim -j "$jobs"

step "Sanitizer build and tests (build/asan)"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

if [ -x scripts/test-arm.sh ]; then
  step "32-bit ARM build and tests under qemu-arm"
  scripts/test-arm.sh
fi

if [ -x scripts/fuzz.sh ]; then
  step "Fuzz targets (bounded time)"
  scripts/fuzz.sh
fi

step "Simulator tests (build/sim)"
ctest --preset sim -j "$jobs"

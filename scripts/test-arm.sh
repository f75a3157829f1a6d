#!/usr/bin/env bash
# The 32-bit ARM builds: the simulator build's test suite run under qemu-arm (preset arm-sim)
# and the statically linked updater for the board (preset arm-device), checked with `file`.
# Without the cross tools (and no way to install them) it prints one "test-arm: skipped:"
# line and exits 0, or, under CI=true, a "test-arm: FAILED:" line and exits 1. Build and
# test output goes to build/arm-device/build.log, build/arm-sim/build.log and
# build/arm-sim/ctest.log; on a failure the end of the log is shown.
# Usage: scripts/test-arm.sh [sim|device]   (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."

what=${1:-all}
case "$what" in
  all|sim|device) ;;
  *) echo "test-arm.sh: unknown build '$what' (sim or device)" >&2; exit 2 ;;
esac

# Debian packages: the cross compiler, the emulator, GoogleTest's sources, `file`, and
# libsodium, libzstd and Crypto++ for ARM (through Debian's multiarch; both ARM builds link them
# statically).
pkgs=(g++-arm-linux-gnueabihf qemu-user googletest file libsodium-dev:armhf libzstd-dev:armhf
      libcrypto++-dev:armhf)
have_tools() {
  command -v arm-linux-gnueabihf-g++ >/dev/null && command -v qemu-arm >/dev/null &&
    command -v file >/dev/null && [ -f /usr/src/googletest/CMakeLists.txt ] &&
    [ -f /usr/lib/arm-linux-gnueabihf/libsodium.a ] && [ -f /usr/lib/arm-linux-gnueabihf/libzstd.a ] &&
    [ -f /usr/lib/arm-linux-gnueabihf/libcrypto++.a ]
}
# skip WHY: a skip outside CI, a failure under CI=true (CI must not pass without the phase).
skip() {
  if [ "${CI:-}" = true ]; then
    echo "test-arm: FAILED: $1 (CI=true: the ARM phase may not be skipped)"
    exit 1
  fi
  echo "test-arm: skipped: $1"
  exit 0
}
if ! have_tools; then
  if [ "$(id -u)" -ne 0 ]; then
    skip "cross tools missing (install ${pkgs[*]} as root)"
  fi
  echo "test-arm: installing ${pkgs[*]}"
  if ! { { dpkg --print-foreign-architectures | grep -qx armhf || dpkg --add-architecture armhf; } &&
         DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
         DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
           "${pkgs[@]}" >/dev/null; } || ! have_tools; then
    skip "the cross tools could not be installed (${pkgs[*]})"
  fi
fi

jobs=$(nproc)

# build PRESET: configure and build with the output in build/PRESET/build.log.
build() {
  local log=build/$1/build.log
  mkdir -p "build/$1"
  if ! { cmake --preset "$1" && cmake --build --preset "$1" -j "$jobs"; } >"$log" 2>&1; then
    echo "test-arm: FAILED: the build of preset $1; the end of $log:"
    tail -n 25 "$log"
    exit 1
  fi
}

if [ "$what" != sim ]; then
  build arm-device
  bin=build/arm-device/driver/updater
  desc=$(file -b "$bin")
  case "$desc" in
    *"32-bit"*ARM*"statically linked"*) echo "test-arm: board program ok: $bin: $desc" ;;
    *) echo "test-arm: FAILED: $bin is not a statically linked 32-bit ARM program: $desc"; exit 1 ;;
  esac
fi

if [ "$what" != device ]; then
  build arm-sim
  log=build/arm-sim/ctest.log
  status=0
  ctest --preset arm-sim -j "$jobs" >"$log" 2>&1 || status=$?
  echo "test-arm: arm-sim tests ran: $(grep 'tests failed out of' "$log" | tail -1) (log $log)"
  if [ "$status" -ne 0 ]; then
    sed -n '/The following tests FAILED/,$p' "$log" | head -30
    exit 1
  fi
fi

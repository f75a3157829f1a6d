#!/usr/bin/env bash
# The 32-bit ARM builds: the simulator build's test suite run under qemu-arm (preset arm-sim)
# and the statically linked updater for the board (preset arm-device), checked with `file`.
# Without the cross tools (and no way to install them) it prints one line and exits 0.
# Usage: scripts/test-arm.sh [sim|device]   (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."

what=${1:-all}
case "$what" in
  all|sim|device) ;;
  *) echo "test-arm.sh: unknown build '$what' (sim or device)" >&2; exit 2 ;;
esac

# Debian packages: the cross compiler, the emulator, GoogleTest's sources, `file`, and
# libsodium for ARM (through Debian's multiarch; both ARM builds link it statically).
pkgs=(g++-arm-linux-gnueabihf qemu-user googletest file libsodium-dev:armhf)
have_tools() {
  command -v arm-linux-gnueabihf-g++ >/dev/null && command -v qemu-arm >/dev/null &&
    command -v file >/dev/null && [ -f /usr/src/googletest/CMakeLists.txt ] &&
    [ -f /usr/lib/arm-linux-gnueabihf/libsodium.a ]
}
if ! have_tools; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "test-arm: skipped: cross tools missing (install ${pkgs[*]} as root)"
    exit 0
  fi
  echo "test-arm: installing ${pkgs[*]}"
  if ! { { dpkg --print-foreign-architectures | grep -qx armhf || dpkg --add-architecture armhf; } &&
         DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
         DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
           "${pkgs[@]}" >/dev/null; } || ! have_tools; then
    echo "test-arm: skipped: the cross tools could not be installed (${pkgs[*]})"
    exit 0
  fi
fi

jobs=$(nproc)

if [ "$what" != sim ]; then
  cmake --preset arm-device >/dev/null
  cmake --build --preset arm-device -j "$jobs"
  bin=build/arm-device/driver/updater
  desc=$(file -b "$bin")
  echo "test-arm: $bin: $desc"
  case "$desc" in
    *"32-bit"*ARM*"statically linked"*) ;;
    *) echo "test-arm: FAILED: $bin is not a statically linked 32-bit ARM program" >&2; exit 1 ;;
  esac
fi

if [ "$what" != device ]; then
  cmake --preset arm-sim >/dev/null
  cmake --build --preset arm-sim -j "$jobs"
  ctest --preset arm-sim -j "$jobs"
fi

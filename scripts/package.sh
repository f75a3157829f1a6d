#!/usr/bin/env bash
# Builds the two packages: a Debian package of the host tools (updpkg, devsim with the
# simulator updater it starts, their manual pages) from the sim preset, and a tarball of
# the board's statically linked updater with docs/device.md from the arm-device preset
# (the device preset, built with the host's compiler, when there is no cross compiler).
# Build output goes to build/PRESET/package.log; the packages end up in build/packages/.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
out=build/packages
mkdir -p "$out"

# package PRESET: configure, build and run CPack in the preset's build folder.
package() {
  local preset=$1 dir=build/$1
  mkdir -p "$dir"
  local log=$dir/package.log
  rm -rf "$dir/packages"
  if ! { cmake --preset "$preset" && cmake --build --preset "$preset" -j "$jobs" &&
         (cd "$dir" && cpack); } >"$log" 2>&1; then
    echo "package: $preset FAILED; the end of $log:" >&2
    tail -n 20 "$log" >&2
    exit 1
  fi
  local made=0 f
  for f in "$dir"/packages/*.deb "$dir"/packages/*.tar.gz; do
    [ -f "$f" ] || continue
    cp "$f" "$out/"
    echo "package: $out/$(basename "$f")"
    made=1
  done
  [ "$made" = 1 ] || { echo "package: $preset made no package (see $log)" >&2; exit 1; }
}

package sim
board=arm-device
if ! command -v arm-linux-gnueabihf-g++ >/dev/null; then
  board=device
  echo "package: no cross compiler (g++-arm-linux-gnueabihf): the board tarball holds the" \
       "host build (preset device), which cannot run on the board"
fi
package "$board"

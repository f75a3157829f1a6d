#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need.
# As root it installs what is missing with apt-get; otherwise it names what to install.
# Usage: scripts/setup.sh [base|test|bench|all]   (default: base)
set -euo pipefail

want=${1:-base}
base=(cmake make g++ pkg-config libgtest-dev libgmock-dev libpng-dev libsodium-dev libzstd-dev dosfstools mtools
      fdisk python3 libp11-kit-dev p11-kit nlohmann-json3-dev)
# libsodium-dev:armhf, libzstd-dev:armhf and libcrypto++-dev:armhf (the ARM builds link them
# statically) come through Debian's multiarch.
# softhsm2 and opensc (pkcs11-tool): the token that the signing tests make. e2fsprogs: the ext4
# image pairs the delta tests install (tests/support/rebuilt_images.py). strace: the count of the
# package's reads in the card-read test.
test_extra=(clang libclang-rt-14-dev g++-arm-linux-gnueabihf qemu-user googletest file softhsm2 opensc e2fsprogs strace
            qemu-system-arm device-tree-compiler clang-format codespell chromium
            libsodium-dev:armhf libzstd-dev:armhf libcrypto++-dev:armhf)
# scripts/bench.sh --stored and --board-count: the ext4 image (mkfs.ext4 -d), the package reads
# (strace), the ARM build's instructions (the cross compiler, qemu-arm, the armhf libraries, gcc
# for the counting plugin). scripts/bench.sh --delta: the tools the deltas are held against
# (xdelta3, zchunk, casync).
bench_extra=(e2fsprogs strace g++-arm-linux-gnueabihf qemu-user libsodium-dev:armhf
             libzstd-dev:armhf libcrypto++-dev:armhf gcc xdelta3 zchunk casync)
pkgs=("${base[@]}")
case "$want" in
  base) ;;
  test) pkgs+=("${test_extra[@]}") ;;
  bench) pkgs+=("${bench_extra[@]}") ;;
  all) pkgs+=("${test_extra[@]}" "${bench_extra[@]}") ;;
  *) echo "setup.sh: unknown set '$want' (base, test, bench or all)" >&2; exit 2 ;;
esac

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  for p in "${missing[@]}"; do
    case "$p" in
      *:armhf)
        dpkg --print-foreign-architectures | grep -qx armhf || dpkg --add-architecture armhf ;;
    esac
  done
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "setup: please install these Debian packages first:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi

#!/usr/bin/env bash
# The board's statically linked updater (preset arm-device) on an emulated board: QEMU's
# vexpress-a9 with Debian's armmp kernel, a busybox initramfs (scripts/board/init), a raw
# 1 GiB card image as the built-in memory, a FAT image as the update medium and a small disk
# that keeps the reboot flag. With the test key built in, on signed packages, it checks the
# factory run, the field update with its mid-way reboot and power cuts at seeded points (those
# of the second boot inside the kernel and the main file system, which the start-up resumes
# by itself), and two refusals (an unsigned package; a damaged one on the build without keys),
# against the simulator's runs of the same packages (scripts/board/board.py says which).
# Every check prints "test-board: ok: ..." or "test-board: FAILED: ..."; the kernel's count of
# written sectors is printed per run as "test-board: account: ...".
#
# Host packages: qemu-system-arm, device-tree-compiler, mtools, dosfstools, fdisk and the
# cross compiler (installed when missing and running as root). The guest's packages (armhf:
# the kernel, busybox-static, dash, dosfstools, libc6) are fetched with `apt-get download`
# into build/board/debs and unpacked there; they are never installed on the host.
# Without them it prints one "test-board: skipped: ..." line and exits 0, or, under CI=true,
# a "test-board: FAILED: ..." line and exits 1.
# BOARD_SEED=N repeats the power cuts of an earlier run; BOARD_CUTS=N sets their number
# (default 5). Everything lands in build/board/.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
out=build/board
mkdir -p "$out"

skip() {
  if [ "${CI:-}" = true ]; then
    echo "test-board: FAILED: $1 (CI=true: the board phase may not be skipped)"
    exit 1
  fi
  echo "test-board: skipped: $1"
  exit 0
}
fail() { echo "test-board: FAILED: $1"; exit 1; }

host_pkgs=(qemu-system-arm device-tree-compiler mtools dosfstools fdisk g++-arm-linux-gnueabihf
           libsodium-dev:armhf libcrypto++-dev:armhf)
have_host() {
  command -v qemu-system-arm >/dev/null && command -v dtc >/dev/null &&
    command -v mcopy >/dev/null && command -v mkfs.vfat >/dev/null &&
    command -v fsck.fat >/dev/null && command -v sfdisk >/dev/null &&
    command -v arm-linux-gnueabihf-g++ >/dev/null &&
    [ -f /usr/lib/arm-linux-gnueabihf/libsodium.a ] &&
    [ -f /usr/lib/arm-linux-gnueabihf/libcrypto++.a ]
}
add_armhf() {
  dpkg --print-foreign-architectures | grep -qx armhf || dpkg --add-architecture armhf
}
updated=0
apt_update() {
  [ "$updated" = 1 ] && return 0
  updated=1
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
}
if ! have_host; then
  [ "$(id -u)" -eq 0 ] || skip "host tools missing (install ${host_pkgs[*]} as root)"
  echo "test-board: installing ${host_pkgs[*]}"
  if ! { add_armhf && apt_update &&
         DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
           "${host_pkgs[@]}" >/dev/null; } || ! have_host; then
    skip "the host tools could not be installed (${host_pkgs[*]})"
  fi
fi

# The guest's packages: downloaded once, unpacked into build/board/root-pkgs.
debs=$out/debs
pkgroot=$out/root-pkgs
guest_ready() { ls "$pkgroot"/boot/vmlinuz-*-armmp >/dev/null 2>&1 && [ -x "$pkgroot/bin/busybox" ] &&
                [ -x "$pkgroot/bin/dash" ] && [ -x "$pkgroot/sbin/mkfs.fat" ] &&
                [ -f "$pkgroot/lib/arm-linux-gnueabihf/libc.so.6" ]; }
if ! guest_ready; then
  kernel_pkg() { apt-cache depends linux-image-armmp:armhf 2>/dev/null |
                   sed -n 's/^ *Depends: \(linux-image-[^ :]*\).*/\1/p' | head -1; }
  fetch() {
    local k
    k=$(kernel_pkg)
    [ -n "$k" ] || return 1
    rm -rf "$debs" && mkdir -p "$debs" &&
      (cd "$debs" && apt-get download -q "$k:armhf" busybox-static:armhf dash:armhf \
         dosfstools:armhf libc6:armhf)
  }
  if ! fetch >"$out/fetch.log" 2>&1; then
    # The package lists may lack armhf or be old.
    if [ "$(id -u)" -ne 0 ] || ! { add_armhf && apt_update; } >>"$out/fetch.log" 2>&1 ||
       ! fetch >>"$out/fetch.log" 2>&1; then
      skip "the guest's armhf packages could not be downloaded (log $out/fetch.log)"
    fi
  fi
  rm -rf "$pkgroot" && mkdir -p "$pkgroot"
  for d in "$debs"/*.deb; do dpkg-deb -x "$d" "$pkgroot"; done
  guest_ready || fail "the guest's packages are incomplete after unpacking ($debs)"
fi
kernel=$(ls "$pkgroot"/boot/vmlinuz-*-armmp | head -1)
kver=${kernel##*/vmlinuz-}
mods=$pkgroot/lib/modules/$kver/kernel

# The programs: the board's updater, the same with the test key (what the scenes run but for
# the damaged package), and the host tools.
jobs=$(nproc)
build_log=$out/build.log
: >"$build_log"
{ cmake --preset sim && cmake --build --preset sim -j "$jobs" &&
  cmake --preset arm-device && cmake --build --preset arm-device -j "$jobs" &&
  cmake --preset arm-device -B "$out/arm-testkey" \
    -DUPDATER_TRUSTED_KEYS="$repo/tests/data/keys/test-only-DO-NOT-SHIP.pub" &&
  cmake --build "$out/arm-testkey" --target updater -j "$jobs"; } >>"$build_log" 2>&1 ||
  { tail -n 25 "$build_log"; fail "the builds failed (log $build_log)"; }

# initramfs PROGRAM OUTPUT: the start-up, busybox for the commands, dash as /bin/sh, the real
# mkdosfs and fsck.fat, the seven modules, and the updater as /bin/updater.
initramfs() {
  local tree=$out/tree
  rm -rf "$tree"
  mkdir -p "$tree"/{bin,sbin,lib/modules,lib/arm-linux-gnueabihf,proc,sys,dev,tmp,mnt}
  cp "$pkgroot/bin/busybox" "$pkgroot/bin/dash" "$tree/bin/"
  ln -s dash "$tree/bin/sh"
  local a
  for a in mount umount insmod sleep cat mkdir mkfifo ln tr grep dd sync reboot poweroff; do
    ln -s busybox "$tree/bin/$a"
  done
  cp "$pkgroot/sbin/mkfs.fat" "$pkgroot/sbin/fsck.fat" "$tree/sbin/"
  ln -s mkfs.fat "$tree/sbin/mkdosfs"
  cp "$pkgroot/lib/arm-linux-gnueabihf/ld-linux-armhf.so.3" \
     "$pkgroot/lib/arm-linux-gnueabihf/libc.so.6" "$tree/lib/arm-linux-gnueabihf/"
  ln -s arm-linux-gnueabihf/ld-linux-armhf.so.3 "$tree/lib/ld-linux-armhf.so.3"
  cp "$mods/drivers/mmc/host/armmmci.ko" "$mods/drivers/virtio/virtio_mmio.ko" \
     "$mods/drivers/block/virtio_blk.ko" "$mods/fs/fat/fat.ko" "$mods/fs/fat/vfat.ko" \
     "$mods/fs/nls/nls_cp437.ko" "$mods/fs/nls/nls_ascii.ko" "$tree/lib/modules/"
  cp scripts/board/init "$tree/init"
  cp "$1" "$tree/bin/updater"
  python3 scripts/board/mkinitramfs.py "$tree" "$2"
}
initramfs build/arm-device/driver/updater "$out/initrd.gz"
initramfs "$out/arm-testkey/driver/updater" "$out/initrd-testkey.gz"

# The board's device tree with the panel's framebuffer added.
dtb_in=$(ls "$pkgroot"/usr/lib/linux-image-"$kver"/vexpress-v2p-ca9.dtb)
{ dtc -q -I dtb -O dts "$dtb_in" && cat scripts/board/panel.dtsi; } |
  dtc -q -I dts -O dtb -o "$out/board.dtb" - || fail "dtc could not add the panel"

args=(--work "$out/work" --sim-build build/sim --kernel "$kernel" --dtb "$out/board.dtb"
      --initrd "$out/initrd.gz" --initrd-testkey "$out/initrd-testkey.gz"
      --key "$repo/tests/data/keys/test-only-DO-NOT-SHIP.key"
      --cuts "${BOARD_CUTS:-5}" --jobs "$(( jobs < 4 ? jobs : 4 ))")
[ -n "${BOARD_SEED:-}" ] && args+=(--seed "$BOARD_SEED")
exec python3 scripts/board/board.py "${args[@]}"

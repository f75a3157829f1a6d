#!/usr/bin/env bash
# A whole update on a simulated device: a factory installation of all eight images, then a
# field update of the boot loader and the kernel that reboots half-way and finishes on the
# next start; then, on an updater built with the test key, a signed update of the logo, an
# unsigned package that is refused before anything is written, a compressed field update and
# a delta package (only the blocks that differ from what the device holds), a delta made
# for another base, refused before anything is written, and a delta of a main file system
# whose bytes moved, made from what the device holds anywhere in the partition.
#
# Usage: scripts/demo.sh [DEVICE-FOLDER]   (default: ./demo-device, made afresh)
#
# Nothing here touches a real disk: the device is a folder, its built-in memory a sparse
# file in it, and every command of the updater runs against the folder's stand-ins.
set -euo pipefail

say() { printf '\n=== %s\n' "$*"; }
# The signature line of the latest run's console.
signature_line() {
  local last
  last=$(ls "$device"/sim/console-*.log | sort -V | tail -n 1)
  grep -E '^(Signature good|Package refused)' "$last" | sed "s|^|$(basename "$last"): |"
}

device=$(realpath -m -- "${1:-./demo-device}")
src=$(cd "$(dirname "$0")/.." && pwd)
# The waits of the updater are only recorded, unless the user asks for real ones.
export UPDATER_SIM_INSTANT=${UPDATER_SIM_INSTANT:-1}

# The folder is made afresh, but only ever one that this script made (or an empty one).
marker=$device/.demo-device
if [ -e "$device" ] && [ ! -e "$marker" ] && [ -n "$(ls -A -- "$device" 2>/dev/null || echo x)" ]; then
  echo "demo: $device exists and was not made by this script; name another folder" >&2
  exit 1
fi

say "Packages needed for building"
"$src/scripts/setup.sh" base

say "Building the simulator (build/sim)"
(cd "$src" && cmake --preset sim >/dev/null &&
  cmake --build --preset sim -j "$(nproc)" --target updater updater_testkeys devsim updpkg >/dev/null)
devsim=$src/build/sim/tools/devsim/devsim
updpkg=$src/build/sim/tools/updpkg/updpkg
# The updater with the test key built in: a key made for the tests and this demo only.
keyed=$src/build/sim/driver/updater_testkeys
testkey=$src/tests/data/keys/test-only-DO-NOT-SHIP

rm -rf -- "$device"
say "A new simulated device in $device"
"$devsim" create "$device"
touch "$marker"

# Sample images, small and the same on every run. The OEM info image is the 68-byte
# record, the project name from byte 4, then filler.
images=$device/demo-images
mkdir -p "$images"
python3 - "$images" <<'EOF'
import os, sys
out = sys.argv[1]
def pattern(size, seed):
    return bytes((seed * 37 + i * 7 + (i >> 9) * 13 + 1) & 0xFF for i in range(size))
def write(name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
sizes = {"boot": 96 * 1024, "hard": 4 * 1024, "rckn": 512 * 1024, "rcfs": 768 * 1024,
         "kn": 1024 * 1024, "logo": 120 * 1024, "fs": 3 * 1024 * 1024}
for seed, (kind, size) in enumerate(sizes.items(), start=1):
    write(kind + "-1.img", pattern(size, seed))
write("boot-2.img", pattern(100 * 1024, 21))
write("kn-2.img", pattern(1100 * 1024, 26))
write("logo-2.img", pattern(120 * 1024, 27))
# The main file system of the later updates: release 2 with 64 KiB changed in its second
# 256 KiB block, then release 3 with a change in its last block.
fs = bytearray(pattern(3 * 1024 * 1024, 7))
fs[300 * 1024:364 * 1024] = pattern(64 * 1024, 40)
write("fs-2.img", bytes(fs))
fs[-5000:] = pattern(5000, 41)
write("fs-3.img", bytes(fs))
# Release 1 with only that last change: a delta from the factory package leaves out the
# second block as release 1 had it, which the device no longer holds.
fs = bytearray(pattern(3 * 1024 * 1024, 7))
fs[-5000:] = pattern(5000, 41)
write("fs-1b.img", bytes(fs))
oem = bytearray(1024)
oem[0:4] = b"OEM1"
oem[4:4 + len(b"PAPYRUS")] = b"PAPYRUS"
write("oem-1.img", bytes(oem))
EOF
ls -l "$images"

medium=$device/mnt/updatesd
say "The factory package"
"$updpkg" build -o "$medium/factory.pkg" \
  oem="$images/oem-1.img:1" boot="$images/boot-1.img:1" hard="$images/hard-1.img:1" \
  rckn="$images/rckn-1.img:1" rcfs="$images/rcfs-1.img:1" kn="$images/kn-1.img:1" \
  logo="$images/logo-1.img:1" fs="$images/fs-1.img:1"
"$updpkg" list "$medium/factory.pkg"

say "Factory installation (devsim boot --factory)"
# The package is named by its path on the device's update medium, as the board would see it.
"$devsim" boot "$device" --factory /mnt/updatesd/factory.pkg

say "The field package: a newer boot loader (2) and kernel (2), the rest unchanged"
"$updpkg" build -o "$medium/field.pkg" \
  oem="$images/oem-1.img:1" boot="$images/boot-2.img:2" hard="$images/hard-1.img:1" \
  rckn="$images/rckn-1.img:1" rcfs="$images/rcfs-1.img:1" kn="$images/kn-2.img:2" \
  logo="$images/logo-1.img:1" fs="$images/fs-1.img:1"
"$updpkg" list "$medium/field.pkg"

say "Field update: the boot loader, the mid-way reboot, then the kernel on the next start"
"$devsim" boot "$device" /mnt/updatesd/field.pkg

say "A signed package: a newer logo (2), signed with the test key"
"$updpkg" build -o "$medium/signed.pkg" --sign "$testkey.key" logo="$images/logo-2.img:2"
"$updpkg" list "$medium/signed.pkg"
"$updpkg" verify "$medium/signed.pkg" --key "$testkey.pub"

say "Signed update on an updater that trusts the test key (UPDATER_BIN=updater_testkeys)"
UPDATER_BIN=$keyed "$devsim" boot "$device" /mnt/updatesd/signed.pkg
signature_line

say "An unsigned package on the same updater: refused, nothing written"
"$updpkg" build -o "$medium/unsigned.pkg" logo="$images/logo-1.img:1"
"$updpkg" verify "$medium/unsigned.pkg" --key "$testkey.pub" || true
UPDATER_BIN=$keyed "$devsim" boot "$device" /mnt/updatesd/unsigned.pkg ||
  echo "(devsim boot: the run was refused, as it should be)"
signature_line

say "A compressed field update: kernel 3 and main file system 2, signed with every block stored as a zstd frame (--compress)"
"$updpkg" build -o "$medium/compressed.pkg" --sign "$testkey.key" --compress \
  kn="$images/kn-2.img:3" fs="$images/fs-2.img:2"
"$updpkg" list "$medium/compressed.pkg" | tail -n 6
UPDATER_BIN=$keyed "$devsim" boot "$device" /mnt/updatesd/compressed.pkg
signature_line

say "A delta: main file system 3 from the package the device holds, only the blocks that differ"
"$updpkg" build -o "$images/release-3.pkg" kn="$images/kn-2.img:3" fs="$images/fs-3.img:3"
"$updpkg" delta --from "$medium/compressed.pkg" "$images/release-3.pkg" -o "$medium/delta.pkg" \
  --key "$testkey.key"
"$updpkg" list "$medium/delta.pkg" | tail -n 6
UPDATER_BIN=$keyed "$devsim" boot "$device" /mnt/updatesd/delta.pkg
signature_line

say "A delta made for another base (the factory images): refused before anything is written"
"$updpkg" build -o "$images/release-1b.pkg" fs="$images/fs-1b.img:4"
"$updpkg" delta --from "$medium/factory.pkg" "$images/release-1b.pkg" \
  -o "$medium/other-base.pkg" --key "$testkey.key"
UPDATER_BIN=$keyed "$devsim" boot "$device" /mnt/updatesd/other-base.pkg ||
  echo "(devsim boot: the run was refused, as it should be)"
signature_line

say "A delta of a main file system whose bytes moved (3000 bytes inserted near its start): its blocks made from the bytes the device holds anywhere in partition 2"
python3 -c 'import sys; d = open(sys.argv[1], "rb").read(); open(sys.argv[2], "wb").write(d[:102400] + bytes(range(256)) * 11 + bytes(184) + d[102400:-3000])' \
  "$images/fs-3.img" "$images/fs-5.img"
"$updpkg" build -o "$images/release-5.pkg" kn="$images/kn-2.img:3" fs="$images/fs-5.img:5"
"$updpkg" delta --from "$images/release-3.pkg" "$images/release-5.pkg" -o "$medium/moved.pkg" \
  --key "$testkey.key"
UPDATER_BIN=$keyed "$devsim" boot "$device" /mnt/updatesd/moved.pkg
signature_line

say "The next release cut at 8 of its write calls in every way (devsim sweep, on copies of the device)"
"$updpkg" build -o "$medium/release-4.pkg" --sign "$testkey.key" kn="$images/kn-1.img:4" \
  fs="$images/fs-2.img:4"
UPDATER_BIN=$keyed "$devsim" sweep "$device" /mnt/updatesd/release-4.pkg --points 8

say "The device now (devsim status)"
"$devsim" status "$device"

say "What the panel shows now (devsim show --text)"
"$devsim" show "$device" -o "$device/panel.png"
"$devsim" show "$device" --text

say "Every run as a page (devsim report)"
"$devsim" report "$device" -o "$device/report.html"

say "Done"
echo "The simulated device is in $device"
echo "  every run as a page (outcome, console, panel frames, memory map): $device/report.html"
echo "  the panel as a picture: $device/panel.png"
echo "  the updater's console of each run: $device/sim/console-N.log"
echo "  its timeline (commands, flushes, waits): $device/sim/events.log"

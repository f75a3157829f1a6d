#!/usr/bin/env bash
# The signature check against the coreutils digest tool of the same function, and the
# memory of a signed update; writes its own section of docs/performance.md.
#
#   bench/bench_signature.sh [--runs N]   (default 10 runs a side, taking turns)
#
# - A 400 MiB package (one fs section of random bytes, the whole room of partition 2),
#   signed with the test key. `updpkg verify` (the same check the updater makes before it
#   writes anything: every 256 KiB block hashed once against its signed digest) against
#   `b2sum -l 256` (the same BLAKE2b-256) over the same file; the file stays in the page
#   cache, so both sides measure computing, not the disk.
# - The memory of a whole signed update of that package (check, then the write with every
#   block checked against its signed digest) by an updater built with the test key, under
#   bench_rss.
# - The ARM build's check under qemu-arm (emulation, not the board) when build/arm-sim holds
#   updpkg: three runs.
# Builds in build/bench-sig (release, static, the test key built in; tests off).
set -euo pipefail
cd "$(dirname "$0")/.."

runs=10
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=${2:?--runs needs a number}; shift 2 ;;
    *) echo "bench_signature: unknown argument '$1' (--runs N)" >&2; exit 2 ;;
  esac
done
case "$runs" in '' | *[!0-9]*) echo "bench_signature: --runs takes a number" >&2; exit 2 ;; esac
command -v b2sum >/dev/null || { echo "bench_signature: b2sum (coreutils) missing" >&2; exit 1; }

src=$(pwd)
build=build/bench-sig
key=$src/tests/data/keys/test-only-DO-NOT-SHIP
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DUPDATER_PLATFORM=sim -DUPDATER_WERROR=ON \
  -DUPDATER_BUILD_TESTS=OFF -DUPDATER_BUILD_BENCH=ON -DUPDATER_STATIC=ON \
  -DUPDATER_TRUSTED_KEYS="$key.pub" >/dev/null
cmake --build "$build" -j 4 --target updater devsim updpkg bench_rss >/dev/null
updpkg=$build/tools/updpkg/updpkg

work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
head -c $((400 * 1024 * 1024)) /dev/urandom >"$work/fs.img"
"$updpkg" build -o "$work/signed.pkg" --sign "$key.key" fs="$work/fs.img:1" >/dev/null
rm -f "$work/fs.img"
cat "$work/signed.pkg" >/dev/null  # into the page cache

# Seconds of one run of the command, its output thrown away.
# A run that fails is no figure: the whole benchmark stops with its message.
timed() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null || { echo "bench_signature: failed: $*" >&2; exit 1; }
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", b - a }'
}
check=()
digest=()
for ((i = 0; i < runs; i++)); do
  check+=("$(timed "$updpkg" verify "$work/signed.pkg" --key "$key.pub")")
  digest+=("$(timed b2sum -l 256 "$work/signed.pkg")")
done

# A whole signed update on a simulated device, under bench_rss.
"$build/tools/devsim/devsim" create "$work/dev" >/dev/null
cp "$work/signed.pkg" "$work/dev/mnt/updatesd/signed.pkg"
UPDATER_SIM_ROOT=$work/dev UPDATER_SIM_INSTANT=1 "$build/bench/bench_rss" "$work/rss" \
  "$build/driver/updater" 0 /mnt/updatesd/signed.pkg >"$work/console" 2>&1 || true
grep -q '^Signature good: key ' "$work/console" ||
  { echo "bench_signature: the signed update did not find its signature good" >&2; exit 1; }
rss=$(sed -n 's/.*maxrss_kib=\([0-9]*\).*/\1/p' "$work/rss")
rm -rf -- "$work/dev"

arm=()
armbin=build/arm-sim/tools/updpkg/updpkg
# Only a build of this tree's format: an older one refuses the package.
if [ -x "$armbin" ] && command -v qemu-arm >/dev/null &&
  qemu-arm -L /usr/arm-linux-gnueabihf "$armbin" verify "$work/signed.pkg" --key "$key.pub" \
    >/dev/null 2>&1; then
  for ((i = 0; i < 3; i++)); do
    arm+=("$(timed qemu-arm -L /usr/arm-linux-gnueabihf "$armbin" verify "$work/signed.pkg" \
      --key "$key.pub")")
  done
fi

python3 - "$src/docs/performance.md" "$runs" "$rss" "${check[*]}" "${digest[*]}" "${arm[*]:-}" \
  "$(uname -m)" "$(nproc)" "$(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n 1)" <<'EOF'
import re, statistics, sys
path, runs, rss, check, digest, arm, machine, cores, cpu = sys.argv[1:10]
check = [float(x) for x in check.split()]
digest = [float(x) for x in digest.split()]
arm = [float(x) for x in arm.split()]
def row(name, xs):
    return "| %s | %.3f | %.3f | %.3f |" % (name, min(xs), statistics.median(xs), max(xs))
ratio = statistics.median(check) / statistics.median(digest)
lines = [
    "<!-- signature-bench: written by bench/bench_signature.sh -->",
    "## Signature check",
    "",
    "A signed 400 MiB package (one `fs` section of random bytes), held in the page cache: "
    "`updpkg verify` (the check the updater makes before it writes anything, reading the "
    "package once and hashing every 256 KiB block once against its signed digest) against "
    "`b2sum -l 256` (the same BLAKE2b-256) over the same file, %s runs a side, taking turns. "
    "Seconds:" % runs,
    "",
    "| | min | median | max |",
    "|---|---|---|---|",
    row("`updpkg verify`", check),
    row("`b2sum -l 256`", digest),
    "",
    "Median ratio: **%.2fx** (goal: at most 1.1x)." % ratio,
    "",
    "Memory of a whole signed update of that package (the check, then the write with every "
    "block checked against its signed digest), by an updater with the test key built in, "
    "under `bench_rss`: "
    "**%.1f MiB** peak resident (goal: under 16 MiB)." % (int(rss) / 1024.0),
]
if arm:
    lines += [
        "",
        "The ARM build (`build/arm-sim`) under **qemu-arm user-mode emulation** on this machine, "
        "not the board; the figure says little about the board's speed: "
        + ", ".join("%.2f s" % x for x in arm) + " (%d runs)." % len(arm),
    ]
lines += ["", "Machine: %s, %s cores, %s." % (machine, cores, cpu),
          "<!-- end of signature-bench -->"]
section = "\n".join(lines) + "\n"
text = open(path).read() if __import__("os").path.exists(path) else ""
pattern = re.compile(r"<!-- signature-bench:.*?<!-- end of signature-bench -->\n", re.S)
if pattern.search(text):
    text = pattern.sub(lambda m: section, text)
else:
    text = text.rstrip("\n") + "\n\n" + section
open(path, "w").write(text)
print(section)
EOF

#!/usr/bin/env bash
# Builds the release programs and runs the benchmarks (about 10 minutes, at most 60): the
# updater against a same-work yardstick on a simulated device (regular files only), cached
# and with flush and medium read, its memory, the panel text and the chunk loop's patterns;
# then whole images side by side (--whole below).
# Prints the figures and writes its part of docs/performance.md (the figures, the machine,
# then bench/notes.md); other sections of that file stay as they are.
# Usage: scripts/bench.sh [--runs N] [--short-runs N]   (default 10 runs of each side, 20 of
# the short cases: the 10 MiB region and the fixed cost)
#
# scripts/bench.sh --whole [bench_whole.py options...]
#   Whole images side by side (bench/bench_whole.py; also run by the main benchmarks): a new
#   image unsigned against the plain program, flushes apart; signed against unsigned; 1 %
#   changed and signed against the plain program; the retry after a cut in both memory
#   models, and the writer built for other step sizes. Writes its section of
#   docs/performance.md.
#
# scripts/bench.sh --size
#   The board's static program (preset arm-device): text, data and bss, and the largest stack
#   frames (bench/bench_size.sh; a section of docs/performance.md). Also run at the end of the
#   main benchmarks.
#
# scripts/bench.sh --diff [--baseline BUILD_DIR | --baseline-rev REV] [--baseline-only]
#                  [--smoke] [bench_diff.py options...]
#   The writer's cost when little differs (bench/bench_diff.py): the same package again, 1 %
#   and 10 % of the chunks differing, a whole new image, the retry after a power cut, the
#   raw regions' pace and what the fixed cost of a run is made of; this tree's updater timed
#   side by side with a baseline: the updater of BUILD_DIR, or of git revision REV (its
#   tree exported and built with the same options in build/bench-base-REV). Writes its
#   section of docs/performance.md (not with --smoke: one quick run of each case).
#
# scripts/bench.sh --stored [--runs N] [--no-update]
#   Compressed and delta packages (bench/bench_stored.py, about 5 minutes): a 400 MiB ext4
#   image of real files made with mkfs.ext4 -d, its plain, compressed and delta packages, the
#   keyed updater's updates by each on a simulated device, the ARM build's cost per byte
#   expanded and hashed (counted under qemu-arm) and the board's time estimated from them.
#   Writes its section of docs/performance.md.
#
# scripts/bench.sh --board-count
#   The board's processor's work, counted (bench/bench_count.py, about a minute): a 40 MiB ext4
#   image of real files, its plain, compressed and delta packages, one update by each by the
#   keyed updater cross-built for 32-bit ARM (the simulator build), under qemu-arm with a TCG
#   plugin (bench/insn_count_plugin.c) counting the instructions executed by symbol, on one
#   processor; the card's bytes read, and the board's time estimated from them. The counts
#   repeat from run to run. Writes its section of docs/performance.md.
# scripts/bench.sh --delta [--tree-mib N] [--seed N]
#   Deltas of rebuilt images (bench/bench_delta.py, about a minute): a tree of real programs
#   and libraries in a 256 MiB ext4 image (bench/delta-images.sh), a 1 % upgrade built again
#   and the same made in place; updpkg delta's package and the delta matcher's bytes
#   (bench/delta_sizes.cpp) against
#   xdelta3, zchunk and casync. Writes its section of docs/performance.md.
set -euo pipefail
cd "$(dirname "$0")/.."

configure() {  # source folder, build folder, more cmake options
  # The updater is linked statically, as the board's is: the figures then hold no start-up
  # cost of loading shared libraries that the board does not have.
  cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DUPDATER_PLATFORM=sim \
    -DUPDATER_WERROR=ON -DUPDATER_BUILD_TESTS=OFF -DUPDATER_BUILD_BENCH=ON \
    -DUPDATER_STATIC=ON "${@:3}" >/dev/null
}

# The whole-image benchmarks: an updater with the test key built in, and updaters built for
# other step sizes (only the updater of each).
whole() {
  configure . build/bench-sig "-DUPDATER_TRUSTED_KEYS=$PWD/tests/data/keys/test-only-DO-NOT-SHIP.pub"
  cmake --build build/bench-sig -j 4 --target updater
  local steps=()
  for step in 4 16 none; do
    local mib=$step
    [[ "$step" == none ]] && mib=1048576  # a step no image reaches: one flush at the end
    configure . "build/bench-step$step" "-DCMAKE_CXX_FLAGS=-DUPDATER_STEP_MIB=$mib"
    cmake --build "build/bench-step$step" -j 4 --target updater
    steps+=("$step=build/bench-step$step")
  done
  timeout 1800 python3 bench/bench_whole.py --build "$build" --signed build/bench-sig \
    --steps "${steps[@]}" --out docs/performance.md --json "$build/bench-whole.json" "$@"
}

build=build/bench
if [[ "${1:-}" == "--size" ]]; then
  shift
  exec bench/bench_size.sh "$@"
fi
if [[ "${1:-}" == "--whole" ]]; then
  shift
  configure . "$build"
  cmake --build "$build" -j 4 --target updater devsim updpkg bench_rss bench_yardstick
  whole "$@"
  exit
fi
if [[ "${1:-}" == "--diff" ]]; then
  shift
  args=()
  while (($#)); do
    case "$1" in
      --baseline-rev)
        rev=$(git rev-parse --short "$2")
        base="build/bench-base-$rev"
        if [[ ! -x "$base/driver/updater" ]]; then
          rm -rf "$base/src" && mkdir -p "$base/src"
          git archive "$rev" | tar -x -C "$base/src"
          configure "$base/src" "$base"
          cmake --build "$base" -j 4 --target updater
        fi
        args+=(--baseline "$base")
        shift 2
        ;;
      *) args+=("$1"); shift ;;
    esac
  done
  configure . "$build"
  cmake --build "$build" -j 4 --target updater devsim updpkg bench_rss bench_yardstick
  out=(--out docs/performance.md --json "$build/bench-diff.json")
  timeout 3600 python3 bench/bench_diff.py --build "$build" "${out[@]}" "${args[@]}"
  exit
fi

if [[ "${1:-}" == "--board-count" ]]; then
  shift
  scripts/setup.sh bench
  keys="$PWD/tests/data/keys/test-only-DO-NOT-SHIP"
  host=build/bench-sig
  cmake -S . -B "$host" -DCMAKE_BUILD_TYPE=Release -DUPDATER_PLATFORM=sim \
    -DUPDATER_WERROR=ON -DUPDATER_BUILD_TESTS=OFF -DUPDATER_BUILD_BENCH=ON -DUPDATER_STATIC=ON \
    -DUPDATER_TRUSTED_KEYS="$keys.pub" >/dev/null
  cmake --build "$host" -j 4 --target updater devsim updpkg bench_rss bench_yardstick >/dev/null
  # The board's processor's code over the simulator's device: the sim build cross-built for
  # ARM, static as the board's program is, with the same key.
  arm=build/bench-arm
  cmake -S . -B "$arm" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/arm-linux-gnueabihf.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DUPDATER_PLATFORM=sim -DUPDATER_WERROR=ON \
    -DUPDATER_BUILD_TESTS=OFF -DUPDATER_STATIC=ON -DCMAKE_EXE_LINKER_FLAGS=-static \
    -DUPDATER_TRUSTED_KEYS="$keys.pub" >/dev/null
  cmake --build "$arm" -j 4 --target updater >/dev/null
  # The counting plugin, for the host's qemu-arm.
  cc -O2 -shared -fPIC -Wall -Wextra -Werror bench/insn_count_plugin.c \
    -o "$arm/insn_count_plugin.so"
  timeout 1800 python3 bench/bench_count.py --build "$host" --arm-updater "$arm/driver/updater" \
    --plugin "$arm/insn_count_plugin.so" --key "$keys" --out docs/performance.md \
    --json "$arm/bench-count.json" "$@"
  exit
fi
if [[ "${1:-}" == "--delta" ]]; then
  shift
  scripts/setup.sh bench
  configure . "$build"
  cmake --build "$build" -j 4 --target delta_sizes updpkg >/dev/null
  images="$build/delta-images"
  tree=$(bench/delta-images.sh "$images" "$@" | sed -n 's/^tree: //p')
  timeout 1800 python3 bench/bench_delta.py --tool "$build/bench/delta_sizes" --images "$images" \
    --updpkg "$build/tools/updpkg/updpkg" --key tests/data/keys/test-only-DO-NOT-SHIP.key \
    --tree-line "$tree" --out docs/performance.md --json "$build/bench-delta.json"
  exit
fi

if [[ "${1:-}" == "--stored" ]]; then
  shift
  scripts/setup.sh bench
  # The updater with the test key built in (as bench/bench_signature.sh builds it).
  build=build/bench-sig
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DUPDATER_PLATFORM=sim \
    -DUPDATER_WERROR=ON -DUPDATER_BUILD_TESTS=OFF -DUPDATER_BUILD_BENCH=ON -DUPDATER_STATIC=ON \
    -DUPDATER_TRUSTED_KEYS="$PWD/tests/data/keys/test-only-DO-NOT-SHIP.pub" >/dev/null
  cmake --build "$build" -j 4 --target updater devsim updpkg bench_rss bench_yardstick >/dev/null
  # The decompressor and digest for the board's processor, linked statically with Debian's
  # armhf libraries as the board's program is.
  arm-linux-gnueabihf-g++ -std=c++17 -O2 -static -I. bench/bench_expand.cpp \
    package/block_expand.cpp -lzstd -lsodium -o "$build/bench_expand-arm"
  timeout 3600 python3 bench/bench_stored.py --build "$build" --expand "$build/bench_expand-arm" \
    --key "$PWD/tests/data/keys/test-only-DO-NOT-SHIP" --out docs/performance.md \
    --json "$build/bench-stored.json" "$@"
  exit
fi

configure . "$build"
targets=(updater devsim updpkg bench_rss bench_yardstick)
if grep -q '^bench_panel' <(cmake --build "$build" --target help | sed 's/^\.\.\. //'); then
  targets+=(bench_panel bench_chunks)
fi
cmake --build "$build" -j 4 --target "${targets[@]}"

# Each run has its own limit inside the driver; this one bounds the whole.
timeout 1200 python3 bench/bench_runs.py --build "$build" --out docs/performance.md \
  --notes bench/notes.md --json "$build/bench.json" "$@"
echo "bench: wrote docs/performance.md"
# Whole images: unsigned against the plain program, signed against unsigned, the steps.
whole
# The signature check against b2sum, and a signed update's memory: a section of its own.
bench/bench_signature.sh
# The board's program: its size and largest stack frames, a section of its own.
bench/bench_size.sh

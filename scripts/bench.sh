#!/usr/bin/env bash
# Builds the release programs and runs the benchmarks (about 4 minutes, at most 20): the
# updater against a same-work yardstick on a simulated device (regular files only), cached
# and with flush and medium read, its memory, the panel text and the chunk loop's patterns.
# Prints the figures and writes its part of docs/performance.md (the figures, the machine,
# then bench/notes.md); other sections of that file stay as they are.
# Usage: scripts/bench.sh [--runs N] [--short-runs N]   (default 10 runs of each side, 20 of
# the short cases: the 10 MiB region and the fixed cost)
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/bench
# The updater is linked statically, as the board's is: the figures then hold no start-up
# cost of loading shared libraries that the board does not have.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DUPDATER_PLATFORM=sim \
  -DUPDATER_WERROR=ON -DUPDATER_BUILD_TESTS=OFF -DUPDATER_BUILD_BENCH=ON \
  -DUPDATER_STATIC=ON >/dev/null
targets=(updater devsim updpkg bench_rss bench_yardstick)
if grep -q '^bench_panel' <(cmake --build "$build" --target help | sed 's/^\.\.\. //'); then
  targets+=(bench_panel bench_chunks)
fi
cmake --build "$build" -j 4 --target "${targets[@]}"

# Each run has its own limit inside the driver; this one bounds the whole.
timeout 1200 python3 bench/bench_runs.py --build "$build" --out docs/performance.md \
  --notes bench/notes.md --json "$build/bench.json" "$@"
echo "bench: wrote docs/performance.md"
# The signature check against b2sum, and a signed update's memory: a section of its own.
bench/bench_signature.sh

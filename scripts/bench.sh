#!/usr/bin/env bash
# Builds the release programs and runs the benchmarks (about 2 minutes): the updater against
# dd + cmp on a simulated device, its memory, and the panel text. Prints a table and writes
# docs/performance.md (figures, the machine, then bench/notes.md).
# Usage: scripts/bench.sh [--runs N]   (default 5 runs of each side)
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DUPDATER_PLATFORM=sim \
  -DUPDATER_WERROR=ON -DUPDATER_BUILD_TESTS=OFF -DUPDATER_BUILD_BENCH=ON >/dev/null
targets=(updater devsim updpkg bench_rss)
if grep -q '^bench_panel' <(cmake --build "$build" --target help | sed 's/^\.\.\. //'); then
  targets+=(bench_panel bench_chunks)
fi
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

python3 bench/bench_runs.py --build "$build" --out docs/performance.md \
  --notes bench/notes.md --json "$build/bench.json" "$@"
echo "bench: wrote docs/performance.md"

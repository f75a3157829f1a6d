#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour sanitizers, the
# whole library instrumented) in build/fuzz and runs the five of them side by side for a
# bounded time each. Fails on any finding (a crash, a sanitizer report, a broken
# invariant, a timeout); the input that found it is kept in build/fuzz/findings/.
#
#   scripts/fuzz.sh                      # every target, FUZZ_SECONDS (default 60) each
#   FUZZ_SECONDS=600 scripts/fuzz.sh mbr # one target, longer
#
# Targets: package, waveform, mbr, console, signature (sources in fuzz/, seeds in
# fuzz/corpus/; the list is cmake/FuzzTargets.cmake's).
# New inputs that reach new code are kept in build/fuzz/corpus/TARGET, not in the source
# tree; copy a finding into fuzz/corpus/TARGET once it is fixed, so that the corpus test
# of the normal suite keeps it.
#
# Without clang-14 (package clang) and its runtime (libclang-rt-14-dev) the script says
# so on one "fuzz: skipped:" line and exits 0 (the normal test suite still runs every seed),
# or under CI=true on one "fuzz: FAILED:" line and exits 1. The build's output goes to
# build/fuzz/build.log.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)

seconds=${FUZZ_SECONDS:-60}
case "$seconds" in
  '' | *[!0-9]*) echo "fuzz: FUZZ_SECONDS must be a whole number of seconds, not '$seconds'" >&2; exit 2 ;;
esac
# The targets are listed once, in cmake/FuzzTargets.cmake.
all=($(sed -n "s/^set(UPD_FUZZ_TARGETS \(.*\))$/\1/p" cmake/FuzzTargets.cmake))
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all[@]}")
for t in "${targets[@]}"; do
  case " ${all[*]} " in
    *" $t "*) ;;
    *) echo "fuzz: unknown target '$t' (one of: ${all[*]})" >&2; exit 2 ;;
  esac
done

# skip WHY: a skip outside CI, a failure under CI=true (CI must not pass without fuzzing).
skip() {
  if [ "${CI:-}" = true ]; then
    echo "fuzz: FAILED: $1 (CI=true: the fuzz phase may not be skipped)"
    exit 1
  fi
  echo "fuzz: skipped: $1"
  exit 0
}

cc=${FUZZ_CC:-clang-14}
cxx=${FUZZ_CXX:-clang++-14}
if ! command -v "$cxx" >/dev/null 2>&1; then
  skip "$cxx not found (install clang and libclang-rt-14-dev)"
fi
if ! echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
    "$cxx" -x c++ -fsanitize=fuzzer - -o /dev/null 2>/dev/null; then
  skip "$cxx cannot link libFuzzer (install libclang-rt-14-dev)"
fi

build=$src/build/fuzz
flags="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all -fno-omit-frame-pointer"
mkdir -p "$build"
if ! { cmake -S "$src" -B "$build" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
         -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_PLATFORM=sim -DUPDATER_BUILD_FUZZ=ON \
         -DUPDATER_BUILD_TESTS=OFF -DUPDATER_BUILD_TOOLS=OFF \
         -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" &&
       cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"; } \
     >"$build/build.log" 2>&1; then
  echo "fuzz: FAILED: the build of the fuzz targets; the end of build/fuzz/build.log:"
  tail -n 25 "$build/build.log"
  exit 1
fi

mkdir -p "$build/findings" "$build/logs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
echo "fuzz: ${targets[*]} for ${seconds} s each, side by side"
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t"
  # Absolute paths throughout: a target may change its working folder when it starts.
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/findings/$t-" \
    "$build/corpus/$t" "$src/fuzz/corpus/$t" >"$build/logs/$t.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  status=0
  wait "${pids[$i]}" || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/logs/$t.log" | tail -1)
  if [ "$status" -ne 0 ]; then
    failed=1
    echo "fuzz: $t: FINDING (exit $status) after ${runs:-?} executions; log build/fuzz/logs/$t.log"
    grep -E 'ERROR|invariant broken|runtime error|Test unit written' "$build/logs/$t.log" | head -5 | sed 's/^/  /'
  else
    echo "fuzz: $t: ${runs:-?} executions, no finding"
  fi
done
exit "$failed"

#!/usr/bin/env bash
# Checks the style (clang-format and codespell, scripts/style.sh), then configures, builds and
# runs every test: the simulator suite, the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, the suite cross-built for 32-bit ARM under qemu-arm with the
# board's program, the board's program on an emulated board (QEMU's full-system emulation with
# a real Linux kernel), and the fuzz targets for a bounded time (FUZZ_SECONDS, default 60).
#
# Prints one line per phase (what ran, how many tests passed, how long it took; a skipped
# phase says why), the end of the log of a phase that failed, and last a line
# "N passed, N failed" over all phases. Build and test output goes to log files under the
# build folders (build/PRESET/build.log, build/PRESET/ctest.log, build/test-logs/). Exit
# status 1 when anything failed.
#
# Under CI=true a phase whose tools cannot be installed fails; otherwise it is skipped.
set -uo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
export FUZZ_SECONDS=${FUZZ_SECONDS:-60}
logs=build/test-logs
mkdir -p "$logs"
passed=0
failed=0

now() { date +%s; }
took() {
  local s=$(($(now) - $1))
  if [ "$s" -ge 60 ]; then printf '%dm%02ds' $((s / 60)) $((s % 60)); else printf '%ds' "$s"; fi
}
# line PHASE TEXT START
line() { printf '%-10s %s (%s)\n' "$1" "$2" "$(took "$3")"; }
# tail_of LOG: the end of a failed phase's log, indented.
tail_of() { echo "  the end of $1:"; tail -n 25 "$1" | sed 's/^/  | /'; }
# run LOG COMMAND...: the command with all its output in LOG.
run() { local log=$1; shift; mkdir -p "$(dirname "$log")"; "$@" >>"$log" 2>&1; }

# counts LOG: sets tp and tf from CTest's summary ("N% tests passed, F tests failed out of T");
# a log without one counts as one failure.
counts() {
  local total fail
  total=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$1" | tail -1)
  fail=$(sed -n 's/.* \([0-9]*\) tests failed out of.*/\1/p' "$1" | tail -1)
  if [ -z "$total" ] || [ -z "$fail" ]; then tp=0; tf=1; return; fi
  tp=$((total - fail)); tf=$fail
}

# A build phase: a line only when it fails (its tests' line follows otherwise).
build() {
  local preset=$1 log=build/$1/build.log
  mkdir -p "build/$preset"; : >"$log"
  run "$log" cmake --preset "$preset" && run "$log" cmake --build --preset "$preset" -j "$jobs"
}

# A preset's build and tests as one phase.
suite() {
  local name=$1 preset=$2 start
  start=$(now)
  if ! build "$preset"; then
    line "$name" "FAILED: the build of preset $preset failed" "$start"
    tail_of "build/$preset/build.log"
    failed=$((failed + 1))
    return
  fi
  local log=build/$preset/ctest.log
  : >"$log"
  run "$log" ctest --preset "$preset" -j "$jobs"
  counts "$log"
  passed=$((passed + tp)); failed=$((failed + tf))
  line "$name" "$tp passed, $tf failed ($3)" "$start"
  if [ "$tf" -ne 0 ]; then
    echo "  failed tests (log $log):"
    sed -n '/The following tests FAILED/,$p' "$log" | sed -n '2,30p' | sed 's/^/  | /'
  fi
}

# script_phase NAME SCRIPT: runs scripts/SCRIPT.sh with its output in $logs/SCRIPT.log and
# sets start, log and status. A script that skipped (a line "SCRIPT: skipped: WHY", status 0)
# gets its line here, and the call returns 1.
script_phase() {
  start=$(now)
  log=$logs/$2.log
  : >"$log"
  if run "$log" "scripts/$2.sh"; then status=0; else status=$?; fi
  local skipped
  skipped=$(sed -n "s/^$2: skipped: //p" "$log" | tail -1)
  if [ -n "$skipped" ] && [ "$status" -eq 0 ]; then
    line "$1" "skipped: $skipped" "$start"
    return 1
  fi
}
# tally: adds tp and tf to the totals; a script that failed without a counted failure counts one.
tally() {
  if [ "$status" -ne 0 ] && [ "$tf" -eq 0 ]; then tf=1; fi
  passed=$((passed + tp)); failed=$((failed + tf))
}

start=$(now)
: >"$logs/setup.log"
if run "$logs/setup.log" scripts/setup.sh test; then
  line setup "the packages the tests need are there" "$start"
else
  line setup "FAILED (log $logs/setup.log)" "$start"
  tail_of "$logs/setup.log"
  failed=$((failed + 1))
fi

# Checks of habit, cheap and first: clang-format and the spelling check, one count each.
if [ -x scripts/style.sh ] && script_phase style style; then
  tp=$(grep -c '^style: ok: ' "$log")
  tf=$(grep -c '^style: FAILED: ' "$log")
  tally
  line style "$tp passed, $tf failed (clang-format and codespell over the files git tracks, log $log)" "$start"
  if [ "$status" -ne 0 ]; then
    grep -v '^style: ' "$log" | head -n 30 | sed 's/^/  | /'
    grep '^style: FAILED' "$log" | sed 's/^/  | /'
  fi
fi

# The simulator build first: the other phases do not need it, but a compile error shows here
# soonest. Its tests run last.
start=$(now)
if build sim; then
  sim_built=1
  line "sim build" "built preset sim (log build/sim/build.log)" "$start"
else
  sim_built=0
  line "sim build" "FAILED (log build/sim/build.log)" "$start"
  tail_of build/sim/build.log
  failed=$((failed + 1))
fi

suite asan asan "AddressSanitizer and UndefinedBehaviorSanitizer, logs build/asan/"

if [ -x scripts/test-arm.sh ] && script_phase arm test-arm; then
  tp=0; tf=0
  if grep -q '^test-arm: arm-sim tests ran' "$log"; then counts build/arm-sim/ctest.log; fi
  if grep -q '^test-arm: board program ok' "$log"; then tp=$((tp + 1)); fi
  tally
  line arm "$tp passed, $tf failed (32-bit ARM: the suite under qemu-arm and the board's static program, log $log)" "$start"
  [ "$status" -ne 0 ] && tail_of "$log"
fi

if [ -x scripts/test-board.sh ] && script_phase board test-board; then
  tp=$(grep -c '^test-board: ok: ' "$log")
  tf=$(grep -c '^test-board: FAILED: ' "$log")
  tally
  line board "$tp passed, $tf failed (the board's program under full-system emulation, $(sed -n 's/^test-board: power-cut \(seed [0-9]*\).*/\1/p' "$log"), log $log)" "$start"
  if [ "$status" -ne 0 ]; then
    grep '^test-board: FAILED' "$log" | sed 's/^/  | /'
    tail_of "$log"
  fi
fi

if [ -x scripts/fuzz.sh ] && script_phase fuzz fuzz; then
  tp=$(grep -c '^fuzz: [a-z_]*: .* no finding$' "$log")
  tf=$(grep -c '^fuzz: [a-z_]*: FINDING' "$log")
  tally
  line fuzz "$tp passed, $tf failed (targets without a finding in ${FUZZ_SECONDS:-60} s each, log $log)" "$start"
  [ "$status" -ne 0 ] && tail_of "$log"
fi

start=$(now)
if [ "$sim_built" = 1 ]; then
  : >build/sim/ctest.log
  run build/sim/ctest.log ctest --preset sim -j "$jobs"
  counts build/sim/ctest.log
  passed=$((passed + tp)); failed=$((failed + tf))
  line "sim tests" "$tp passed, $tf failed (log build/sim/ctest.log)" "$start"
  if [ "$tf" -ne 0 ]; then
    echo "  failed tests:"
    sed -n '/The following tests FAILED/,$p' build/sim/ctest.log | sed -n '2,30p' | sed 's/^/  | /'
  fi
else
  line "sim tests" "skipped: the simulator build failed" "$start"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

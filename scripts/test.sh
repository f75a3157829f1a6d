#!/usr/bin/env bash
# Configures, builds and runs every test, ending with CTest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh test
jobs=$(nproc)

cmake --preset sim >/dev/null
cmake --build --preset sim -j "$jobs"
ctest --preset sim -j "$jobs"

#!/usr/bin/env bash
# Installs what is needed, builds korvanta, its tests and the benchmarks (two
# tests check the link benchmark's trace bottleneck and cellular trace), and
# runs the tests.
# CTEST_PARALLEL_LEVEL sets how many tests run side by side (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANTA_TESTS=ON -DKORVANTA_BENCH=ON
cmake --build build -j "$(nproc)"
ctest --test-dir build --output-on-failure --timeout 300 -j "${CTEST_PARALLEL_LEVEL:-2}"

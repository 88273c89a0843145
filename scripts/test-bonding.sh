#!/usr/bin/env bash
# Builds the bonding tree (korvanta and korvanta-receiver on a static libsrt
# with socket groups, from Debian's source and patches/libsrt) and runs its
# tests.
#
#   scripts/test-bonding.sh [--all] [--build-only | --test-only] [BUILD_DIR]
#
# By default only the tests labelled bonding run (the receiver's, the group
# caller's, the libsrt teardown stress), which is what the plain suite does
# not already cover; --all runs the whole suite against this tree.
# --build-only and --test-only split the two halves, so that CI can build the
# tree behind another phase's tests. BUILD_DIR defaults to build-bonding. CTEST_PARALLEL_LEVEL sets how many
# tests run side by side (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."

selection=(-L bonding)
build_dir=build-bonding
build=1
test=1
for arg in "$@"; do
  case "$arg" in
    --all) selection=() ;;
    --build-only) test=0 ;;
    --test-only) build=0 ;;
    -*) echo "usage: $0 [--all] [--build-only | --test-only] [BUILD_DIR]" >&2; exit 2 ;;
    *) build_dir=$arg ;;
  esac
done

if [ $build -eq 1 ]; then
bash scripts/install-deps.sh
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANTA_TESTS=ON -DKORVANTA_BONDING=ON
if [ ${#selection[@]} -gt 0 ]; then
  # Only what the selected tests run (the programs, their peers and the
  # label's test programs), and the registry check they all need.
  cmake --build "$build_dir" -j "$(nproc)" --target bonding_tests
else
  cmake --build "$build_dir" -j "$(nproc)"
fi
fi
[ $test -eq 1 ] || exit 0
ctest --test-dir "$build_dir" --output-on-failure --timeout 300 -j "${CTEST_PARALLEL_LEVEL:-2}" "${selection[@]}"

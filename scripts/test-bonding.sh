#!/usr/bin/env bash
# Builds the bonding tree (korvanta and korvanta-receiver on a static libsrt
# with socket groups, from Debian's source and patches/libsrt) and runs its
# tests.
#
#   scripts/test-bonding.sh [--all] [BUILD_DIR]
#
# By default only the tests labelled bonding run (the receiver's, the group
# caller's, the libsrt teardown stress), which is what the plain suite does
# not already cover; --all runs the whole suite against this tree.
# BUILD_DIR defaults to build-bonding. CTEST_PARALLEL_LEVEL sets how many
# tests run side by side (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."

selection=(-L bonding)
build_dir=build-bonding
for arg in "$@"; do
  case "$arg" in
    --all) selection=() ;;
    -*) echo "usage: $0 [--all] [BUILD_DIR]" >&2; exit 2 ;;
    *) build_dir=$arg ;;
  esac
done

bash scripts/install-deps.sh
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANTA_TESTS=ON -DKORVANTA_BONDING=ON
if [ ${#selection[@]} -gt 0 ]; then
  # Only what the selected tests run: the two programs, their peers and the
  # test programs of the label.
  cmake --build "$build_dir" -j "$(nproc)" --target korvanta korvanta-receiver srt_group_caller \
    srt_test_listener srt_group_teardown_stress receiver_options_test receiver_process_test receiver_netns_test
else
  cmake --build "$build_dir" -j "$(nproc)"
fi
ctest --test-dir "$build_dir" --output-on-failure --timeout 300 -j "${CTEST_PARALLEL_LEVEL:-2}" "${selection[@]}"

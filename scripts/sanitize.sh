#!/usr/bin/env bash
# Builds korvanta and its tests with sanitizers and runs the test suite there.
#   scripts/sanitize.sh [--build-only] [address|thread] [ctest arguments...]
# address: ASan with UBSan in build-asan; thread: TSan in build-tsan.
# --build-only: build the tree and stop (to build one while another tests).
# CTEST_PARALLEL_LEVEL sets how many tests run side by side (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."
build_only=0
if [ "${1:-}" = --build-only ]; then
  build_only=1
  shift
fi
kind=${1:-address}
shift || true
case $kind in
  address) build=build-asan ;;
  thread) build=build-tsan ;;
  *) echo "usage: $0 [address|thread] [ctest arguments...]" >&2; exit 2 ;;
esac

# valgrind cannot run a sanitizer build: an empty VALGRIND_PROGRAM keeps the
# tests that wrap a test program in valgrind out of this build.
cmake -S . -B "$build" -DKORVANTA_SANITIZE="$kind" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANTA_TESTS=ON -DKORVANTA_BENCH=OFF \
  -DVALGRIND_PROGRAM= >/dev/null
cmake --build "$build" -j "$(nproc)"
[ $build_only -eq 0 ] || exit 0

supp=$PWD/tests
# Full stacks, so that the leak suppressions can name exact paths; a
# preloaded test library may come before the ASan runtime (ioctl filter tests).
export ASAN_OPTIONS="detect_leaks=1:fast_unwind_on_malloc=0:verify_asan_link_order=0:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
# An instrumented test plug-in must not be loaded into GStreamer's uninstrumented
# plug-in scanner; scan in the test process instead.
export GST_REGISTRY_FORK=no
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="suppressions=$supp/tsan.supp:ignore_noninstrumented_modules=1:halt_on_error=1:second_deadlock_stack=1:report_signal_unsafe=0"
# The sanitizers slow every process down; the test bounds are per test.
ctest --test-dir "$build" --output-on-failure --timeout 300 -j "${CTEST_PARALLEL_LEVEL:-2}" "$@"

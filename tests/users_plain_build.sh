#!/usr/bin/env bash
# The README's plain build on a machine without the test libraries: GTest or
# gstreamer-check really missing, hidden in a mount namespace of the test's own.
#   users_plain_build.sh SOURCE OUT GTEST_CONFIG_DIR GTEST_INCLUDE_DIR PKGCONFIG_DIR
# Without GTest the default configuration (no benchmarks) configures and
# builds, and asking for the tests fails naming GTest; without
# gstreamer-check the same configuration configures. The controller's trace
# asked for without the benchmarks stops the configure, naming the option it
# needs. Exit 77: no namespace can be made here, the test is skipped.
set -euo pipefail

if [ "${1:-}" = --inside ]; then
  shift
  mode=$1 source=$2 out=$3 gtest_config=$4 gtest_include=$5 pc_dir=$6
  hide_dir() { if [ -d "$1" ]; then mount -t tmpfs -o ro none "$1"; fi; }
  hide_file() { if [ -e "$1" ]; then mount --bind /dev/null "$1"; fi; }
  if [ "$mode" = gtest ]; then
    hide_dir "$gtest_config"
    hide_dir "$gtest_include/gtest"
    hide_dir "$gtest_include/gmock"
    for lib in "$gtest_config"/../../libgtest* "$gtest_config"/../../libgmock*; do hide_file "$lib"; done
  else
    # pkg-config reads the whole folder: a copy without the one file stands in for it.
    copy=$out/pkgconfig-without-check
    rm -rf "$copy"
    mkdir -p "$copy"
    cp -L "$pc_dir"/*.pc "$copy"/
    rm -f "$copy/gstreamer-check-1.0.pc"
    mount --bind "$copy" "$pc_dir"
    hide_dir /usr/include/gstreamer-1.0/gst/check
  fi

  configure() { # DIR [ARGS...]: prints the configure's output, returns its status
    local dir=$1
    shift
    rm -rf "$dir"
    cmake -S "$source" -B "$dir" "$@" 2>&1
  }
  fail() { echo "users_plain_build ($mode): $*" >&2; exit 1; }

  log=$(configure "$out/$mode-auto") || fail "the default configure failed:"$'\n'"$log"
  grep -q "Tests not built: they need GTest and gstreamer-check" <<<"$log" ||
    fail "the default configure did not say that the tests are not built:"$'\n'"$log"
  [ ! -e "$out/$mode-auto/tests" ] || fail "the default configure made the tests' folder"
  [ ! -e "$out/$mode-auto/bench" ] || fail "the default configure made the benchmarks' folder"

  if [ "$mode" = gtest ]; then
    jobs=$(nproc)
    [ "$jobs" -le 4 ] || jobs=4
    log=$(cmake --build "$out/$mode-auto" -j "$jobs" 2>&1) || fail "the plain build failed:"$'\n'"$log"
    version=$("$out/$mode-auto/korvanta" -v) || fail "the built korvanta -v failed"
    [ -n "$version" ] || fail "the built korvanta -v printed nothing"
    expected=GTest
  else
    expected=gstreamer-check-1.0
  fi

  if log=$(configure "$out/$mode-trace" -DKORVANTA_BITRATE_TRACE=ON); then
    fail "configure with KORVANTA_BITRATE_TRACE=ON alone succeeded:"$'\n'"$log"
  fi
  grep -q -- "-DKORVANTA_BENCH=ON" <<<"$log" ||
    fail "configure with KORVANTA_BITRATE_TRACE=ON alone failed, but not naming KORVANTA_BENCH:"$'\n'"$log"

  if log=$(configure "$out/$mode-on" -DKORVANTA_TESTS=ON); then
    fail "configure with KORVANTA_TESTS=ON succeeded:"$'\n'"$log"
  fi
  grep -q "$expected" <<<"$log" || fail "configure with KORVANTA_TESTS=ON failed, but not for $expected:"$'\n'"$log"
  exit 0
fi

source=$1 out=$2 gtest_config=$3 gtest_include=$4 pc_dir=$5
# root needs only the mount namespace; anyone else maps themselves to root in
# a user namespace of their own for it
namespace=(unshare --mount)
[ "$(id -u)" -eq 0 ] || namespace=(unshare --user --map-root-user --mount)
if ! "${namespace[@]}" true 2>/dev/null; then
  echo "users_plain_build: no mount namespace can be made here" >&2
  exit 77
fi
rm -rf "$out"
mkdir -p "$out"
for mode in gtest gst-check; do
  # The namespace ends with the script that it runs, on every path.
  "${namespace[@]}" bash "$0" --inside "$mode" "$source" "$out" "$gtest_config" \
    "$gtest_include" "$pc_dir"
done
rm -rf "$out"

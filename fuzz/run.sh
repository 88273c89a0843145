#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
#   fuzz/run.sh [-t SECONDS] [-j JOBS] [-m] [-b] [TARGET...]
# -t  time per target (default 30); -j  targets run side by side (default 1)
# -m  afterwards minimise the grown corpus in place
# -b  only build the targets
# Each target starts from its named seeds in git (fuzz/seeds/TARGET, read
# only) and grows its corpus in the build tree, build-fuzz/corpus/TARGET,
# which later runs carry on from. Crashes are kept under
# build-fuzz/artifacts/TARGET and make the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=30
jobs=1
minimise=0
build_only=0
while getopts "t:j:mb" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    j) jobs=$OPTARG ;;
    m) minimise=1 ;;
    b) build_only=1 ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(overlay_config interface_label pipeline_file bitrate_file passphrase_file streamid_file)

build=build-fuzz
# clang 16: the code uses std::source_location, which clang 14 cannot compile
# against this libstdc++.
cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DKORVANTA_FUZZ=ON -DKORVANTA_TESTS=OFF -DKORVANTA_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target $(printf 'fuzz_%s ' "${targets[@]}") >/dev/null
[ $build_only -eq 0 ] || exit 0

run_one() {
  local name=$1
  local bin=$build/fuzz/fuzz_$name
  local work=$build/corpus/$name
  local art=$build/artifacts/$name
  local log=$build/fuzz_$name.log
  mkdir -p "$work" "$art"
  # New inputs go to the first directory, the grown corpus; the seeds are read only.
  "$bin" "$work" "fuzz/seeds/$name" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    -print_final_stats=1 -artifact_prefix="$art/" >"$log" 2>&1 || true
  local execs cov ft crashes
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  crashes=$(find "$art" -type f | wc -l)
  printf '%-16s %4ss  execs %-10s cov %-5s ft %-6s crashes %s\n' "$name" "$seconds" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$crashes"
  if [ "$minimise" -eq 1 ] && [ "$crashes" -eq 0 ]; then
    local fresh=$build/corpus/$name.min
    rm -rf "$fresh" && mkdir -p "$fresh"
    "$bin" -merge=1 -max_len=8192 "$fresh" "fuzz/seeds/$name" "$work" >"$log.merge" 2>&1
    rm -rf "$work" && mv "$fresh" "$work"
  fi
  [ "$crashes" -eq 0 ]
}

export -f run_one
export build seconds minimise
status=0
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}' || status=1
[ $status -eq 0 ] || echo "fuzzing found crashes; see $build/artifacts and $build/fuzz_*.log" >&2
exit $status

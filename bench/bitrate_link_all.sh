#!/usr/bin/env bash
# The link benchmark set (bench/README.md), up to three side by side, gathered into one result file and its plots.
#
#   sudo bash bench/bitrate_link_all.sh [-c CONTROLLERS] [-j JOBS] [-o DIR] [-R RESULT_DIR]
#                                       [-k KORVANTA] [-m NOTE] [-x RUN_IDS] [BUILD_DIR]
#
#   -c  the controllers of every run (default buffer,delivery), as bitrate_link.sh's -c
#   -j  runs side by side, 1 to 3 (default 3)
#   -o  directory of the runs' outputs (default BUILD_DIR/bench/bitrate-link-all-<time>)
#   -R  where the result file and the plots go (default BUILD_DIR/bench, in the
#       build tree): bitrate_link_result.txt, bitrate_link_result.png (40 ms
#       8→2→5), bitrate_link_sender_queue.png (sender-side queue, 40 ms),
#       bitrate_link_cellular.png and bitrate_link_cellular_loss.png (the
#       first seed without and with 1 % loss)
#   -k  the korvanta binary, passed to every run
#   -m  a line for the result file's header, e.g. what that binary was built from
#   -x  only the runs with these ids, comma-separated (see RUNS below)
#
# The set: 40 ms 8→2→5 and 8→1→3; a 200 KB queue at the sender at 0 and
# 40 ms (8→2→5); 1 % and 3 % random loss on a steady 5 Mbit/s link (40 ms);
# the cellular-like schedule (router queue, 40 ms) with two seeds, each with
# and without 1 % loss; that schedule once more through openh264. 5 runs of
# 120 s and 6 of 60 s, 6.5 minutes with three side by side. Every run is
# bounded by a timeout; each has its own namespaces (bitrate_link.sh's pid
# in their names) and its own address slot, the number of the place it runs
# in, so no two that run at once share either.
# bench/bitrate_link_table.sh prints bench/README.md's table from the result file.
set -euo pipefail
HARNESS_NAME=bitrate_link_all.sh
# shellcheck source=bench/harness.sh
source "$(dirname "$0")/harness.sh"
harness_need_root

COMMAND_LINE="$*"
CONTROLLERS=buffer,delivery
JOBS=3
DIR=""
RESULT_DIR=""
KORVANTA=""
ONLY=""
NOTE=""
while getopts "c:j:o:R:k:m:x:" opt; do
  case $opt in
    c) CONTROLLERS=$OPTARG ;;
    j) JOBS=$OPTARG ;;
    o) DIR=$OPTARG ;;
    R) RESULT_DIR=$OPTARG ;;
    k) KORVANTA=$OPTARG ;;
    m) NOTE=$OPTARG ;;
    x) ONLY=$OPTARG ;;
    *) sed -n '3,18p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[[ $JOBS =~ ^[1-3]$ ]] || { echo "bitrate_link_all.sh: -j takes 1 to 3" >&2; exit 2; }

HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "${1:-$HERE/../build}" && pwd)
DIR=${DIR:-$BUILD/bench/bitrate-link-all-$(date +%Y%m%d-%H%M%S)}
RESULT_DIR=${RESULT_DIR:-$BUILD/bench}
mkdir -p "$DIR" "$RESULT_DIR"

CELLULAR_A=random:20261223:1.5:6:2:5
CELLULAR_B=random:20261224:1.5:6:2:5
# id | label | bitrate_link.sh options, in the order of the result file
RUNS=(
  "step-825|40 ms, 8→2→5|-s 0:8_20:2_40:5 -d 40"
  "step-813|40 ms, 8→1→3|-s 0:8_20:1_40:3 -d 40"
  "sq-0|sender queue 200 KB, 0 ms, 8→2→5|-s 0:8_20:2_40:5 -d 0 -q sender-bfifo:200000"
  "sq-40|sender queue 200 KB, 40 ms, 8→2→5|-s 0:8_20:2_40:5 -d 40 -q sender-bfifo:200000"
  "loss-1|1 % loss, 5 Mbit/s, 40 ms|-s 0:5 -d 40 -L 1"
  "loss-3|3 % loss, 5 Mbit/s, 40 ms|-s 0:5 -d 40 -L 3"
  "cell-a|cellular, seed 20261223|-s $CELLULAR_A -d 40 -t 120"
  "cell-a-loss|cellular, seed 20261223, 1 % loss|-s $CELLULAR_A -d 40 -t 120 -L 1"
  "cell-b|cellular, seed 20261224|-s $CELLULAR_B -d 40 -t 120"
  "cell-b-loss|cellular, seed 20261224, 1 % loss|-s $CELLULAR_B -d 40 -t 120 -L 1"
  "cell-a-openh264|cellular, seed 20261223, openh264|-s $CELLULAR_A -d 40 -t 120 -e openh264"
)
# the plots of the set: run id -> file in RESULT_DIR
declare -A PLOTS=(
  [step-825]=bitrate_link_result.png
  [sq-40]=bitrate_link_sender_queue.png
  [cell-a]=bitrate_link_cellular.png
  [cell-a-loss]=bitrate_link_cellular_loss.png
)

selected=()
for run in "${RUNS[@]}"; do
  id=${run%%|*}
  if [ -z "$ONLY" ] || [[ ,$ONLY, == *,"$id",* ]]; then selected+=("$run"); fi
done
[ "${#selected[@]}" -gt 0 ] || { echo "bitrate_link_all.sh: no run matches $ONLY" >&2; exit 2; }
# started longest first, so that the short runs fill the places the long ones leave
queue=()
while IFS= read -r i; do queue+=("${selected[$i]}"); done < <(
  for i in "${!selected[@]}"; do
    IFS='|' read -r _ _ opts <<< "${selected[$i]}"
    echo "$(run_seconds "$opts") $i"
  done | sort -s -k1,1nr | cut -d' ' -f2)

# run_one RUN SLOT: one bitrate_link.sh run into DIR/ID, its console in DIR/ID.out
run_one() {
  local id label opts seconds
  IFS='|' read -r id label opts <<< "$1"
  local -a args
  read -r -a args <<< "$opts"
  # a schedule's spaces are written as underscores in RUNS
  args=("${args[@]//_/ }")
  seconds=$(run_seconds "$opts")
  local -a extra=(-c "$CONTROLLERS" -n "$2" -o "$DIR/$id")
  [ -n "$KORVANTA" ] && extra+=(-k "$KORVANTA")
  # start-up, report and teardown take well under a minute. exec, so that
  # the driver's signal reaches timeout, which hands it to the run.
  exec timeout -k 20 $((seconds + 90)) bash "$HERE/bitrate_link.sh" "${args[@]}" "${extra[@]}" "$BUILD" \
    > "$DIR/$id.out" 2>&1
}

run_in_places "$JOBS" 0 run_one "${queue[@]}"
elapsed=$places_elapsed

# the checkout's own build, unless -k named another
commit=$(harness_commit "$HERE/..")
[ -z "$KORVANTA" ] || commit=${commit% with uncommitted changes in source/}
binary=${KORVANTA:-$BUILD/korvanta}
version=$("$binary" -v 2>/dev/null | head -1 || true)
top=$(cd "$HERE/.." && pwd)
binary=${binary#"$top"/}
result=$RESULT_DIR/bitrate_link_result.txt
failed=0
{
  echo "# Link benchmark set, made by: sudo bash bench/bitrate_link_all.sh $COMMAND_LINE"
  echo "# $(date -u +%Y-%m-%d), the checkout at $commit, korvanta $binary (-v: ${version:-?});"
  echo "# ${#selected[@]} runs, $JOBS side by side, $elapsed s in all."
  [ -z "$NOTE" ] || echo "# $NOTE"
  echo "# Per run: its bitrate_link.sh options, setup and table (bench/bitrate_link_report.sh explains the columns)."
  echo "# bash bench/bitrate_link_table.sh prints bench/README.md's table from this file."
  for run in "${selected[@]}"; do
    IFS='|' read -r id label opts <<< "$run"
    echo
    echo "### $id | $label | ${opts//_/ }"
    if [ "${place_status[$id]:-1}" -ne 0 ] || [ ! -f "$DIR/$id/summary.txt" ]; then
      echo "FAILED (status ${place_status[$id]:-none}): see $DIR/$id.out"
      failed=$((failed + 1))
      continue
    fi
    cat "$DIR/$id/setup.txt"
    grep -v '^plot: ' "$DIR/$id/summary.txt"
  done
} > "$result"
for id in "${!PLOTS[@]}"; do
  if [ -f "$DIR/$id/bitrate_link.png" ] && [ "${place_status[$id]:-1}" -eq 0 ]; then
    cp "$DIR/$id/bitrate_link.png" "$RESULT_DIR/${PLOTS[$id]}"
  fi
done
echo "$((${#selected[@]} - failed)) of ${#selected[@]} runs in $elapsed s; result $result, runs in $DIR"
[ "$failed" -eq 0 ]

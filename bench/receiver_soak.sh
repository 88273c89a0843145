#!/usr/bin/env bash
# Soak of korvanta-receiver: a group of two members streaming to it for a
# long time, one member leaving and joining again every 30 s, then 100 group
# endings one after the other; the receiver's resident set is sampled
# throughout and every ending must come within a deadline. Not part of CI.
#   bench/receiver_soak.sh [-d SECONDS] [-e ENDINGS] [-r BYTES_PER_S] [-b BUILD_DIR] [-o CSV]
# -d streaming time (default 600), -e group endings (default 100), -r the
# stream's rate (default 250000, 2 Mbit/s), -b the bonding build directory
# (default build-bonding), -o samples file (default BUILD_DIR/receiver-soak.csv).
# Run it on the cores kept for benchmarks, e.g. taskset -c 11-14.
# Verdict (the receiver's goal): resident set growth after the first minute
# under 1 MiB over the streaming, and after the first 20 endings over the
# rest of them; every ending's line
# within 10 s of its caller's close, the receiver still listening after the
# last one and ending on SIGTERM within 5 s; what the local SRT listener got
# equals what the caller sent, byte for byte.
set -euo pipefail
caller_dir=$PWD
cd "$(dirname "$0")/.."
from_caller() { case $1 in /*) echo "$1" ;; *) echo "$caller_dir/$1" ;; esac; }

duration=600
endings=100
rate=250000
build=build-bonding
csv=""
while getopts "d:e:r:b:o:" opt; do
  case $opt in
    d) duration=$OPTARG ;;
    e) endings=$OPTARG ;;
    r) rate=$OPTARG ;;
    b) build=$(from_caller "$OPTARG") ;;
    o) csv=$(from_caller "$OPTARG") ;;
    *) exit 2 ;;
  esac
done
warmup=60
cycle_ms=30000
[ "$duration" -gt "$warmup" ] || { echo "streaming time must exceed the ${warmup} s warm-up" >&2; exit 2; }
build=$(realpath -- "$build")
receiver_bin=$build/korvanta-receiver
caller_bin=$build/tests/srt_group_caller
listener_bin=$build/tests/srt_test_listener
for b in "$receiver_bin" "$caller_bin" "$listener_bin"; do
  [ -x "$b" ] || { echo "no $b; build the bonding tree with its tests first (scripts/test-bonding.sh)" >&2; exit 2; }
done
[ -n "$csv" ] || csv=$build/receiver-soak.csv

work=$(mktemp -d /tmp/korvanta-receiver-soak-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
# wait_for FILE TEXT SECONDS: until the file holds TEXT; false on timeout.
wait_for() {
  local until=$((SECONDS + $3))
  while [ $SECONDS -lt $until ]; do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
count_in() { grep -cF -- "$2" "$1" 2>/dev/null || true; }

# The local player: an SRT listener that keeps every byte it gets.
"$listener_bin" --bind 127.0.0.1 --port 0 --data "$work/handed-on.bin" 2>"$work/listener.err" &
pids+=($!)
wait_for "$work/listener.err" "listening on " 5 || { echo "the local listener did not start" >&2; exit 1; }
player_port=$(sed -n 's/^listening on //p' "$work/listener.err" | head -n 1)

port=$(( (RANDOM % 20000) + 30000 ))
"$receiver_bin" 127.0.0.1 "$port" "srt://127.0.0.1:$player_port" -l 200 2>"$work/receiver.err" &
receiver=$!
pids+=($receiver)
wait_for "$work/receiver.err" "Listening on 127.0.0.1:$port" 5 || { echo "the receiver did not start" >&2; cat "$work/receiver.err" >&2; exit 1; }

# Phase 1: streaming with members leaving and joining.
head -c $((duration * rate)) /dev/urandom >"$work/stream.bin"
echo "phase,seconds,rss_kib" >"$csv"
"$caller_bin" --member "127.0.0.1:$port" --member "127.0.0.1:$port" --data "$work/stream.bin" \
  --rate "$rate" --cycle-ms "$cycle_ms" --linger-ms 1000 2>"$work/caller.err" &
caller=$!
pids+=($caller)
started=$SECONDS
base=""
max_growth=0
half_base=""
half_growth=0
while kill -0 "$caller" 2>/dev/null; do
  sleep 10
  t=$((SECONDS - started))
  r=$(rss_kib "$receiver")
  echo "stream,$t,$r" >>"$csv"
  if [ "$t" -ge "$warmup" ]; then
    [ -n "$base" ] || base=$r
    g=$((r - base))
    [ "$g" -le "$max_growth" ] || max_growth=$g
  fi
  # The second half alone: a leak grows there too, a one-time step does not.
  if [ $((2 * t)) -ge "$duration" ]; then
    [ -n "$half_base" ] || half_base=$r
    g=$((r - half_base))
    [ "$g" -le "$half_growth" ] || half_growth=$g
  fi
done
wait "$caller" || { echo "the streaming caller failed:" >&2; tail -n 5 "$work/caller.err" >&2; exit 1; }
wait_for "$work/receiver.err" "ended after $((duration * rate)) bytes" 10 || true
stream_growth=$max_growth
leaves=$(count_in "$work/caller.err" " closed")
joins=$(count_in "$work/receiver.err" " joined from ")
exact=no
cmp -s "$work/stream.bin" "$work/handed-on.bin" && exact=yes

# Phase 2: group endings one after the other, each with its own caller process.
printf 'x%.0s' $(seq 1 13160) >"$work/small.bin"
# Like the streaming's first minute, the first endings fill what libsrt
# keeps for reuse (its multiplexer's unit queue grows and never shrinks,
# closed sockets wait for its collector): growth counts from this one on.
ending_warmup=20
ending_start=$(rss_kib "$receiver")
ending_base=""
ending_max=0
slowest=0
hung=0
for i in $(seq 1 "$endings"); do
  before=$(count_in "$work/receiver.err" "Group @")
  began=$(date +%s%N)
  timeout 20 "$caller_bin" --member "127.0.0.1:$port" --member "127.0.0.1:$port" --data "$work/small.bin" \
    --rate 4000000 --linger-ms 400 2>>"$work/endings-caller.err" || true
  until=$((SECONDS + 10))
  while [ "$(count_in "$work/receiver.err" "Group @")" -le "$before" ] && [ $SECONDS -lt $until ]; do sleep 0.05; done
  if [ "$(count_in "$work/receiver.err" "Group @")" -le "$before" ]; then
    hung=$((hung + 1))
    echo "ending $i: no line within 10 s" >&2
    break
  fi
  ms=$(( ($(date +%s%N) - began) / 1000000 ))
  [ "$ms" -le "$slowest" ] || slowest=$ms
  r=$(rss_kib "$receiver")
  echo "ending,$i,$r" >>"$csv"
  if [ "$i" -ge "$ending_warmup" ]; then
    [ -n "$ending_base" ] || ending_base=$r
    g=$((r - ending_base))
    [ "$g" -le "$ending_max" ] || ending_max=$g
  fi
done
ended=$(count_in "$work/receiver.err" "ended after 13160 bytes")
ending_end=$(rss_kib "$receiver")

kill -TERM "$receiver"
stop_began=$SECONDS
rc=0
wait "$receiver" || rc=$?
stop_s=$((SECONDS - stop_began))

echo "streaming: ${duration} s at ${rate} B/s, ${leaves} members closed by the caller, ${joins} joins seen"
echo "  resident set growth after ${warmup} s: ${stream_growth} KiB (goal < 1024); over the second half: ${half_growth} KiB"
echo "  handed on byte for byte: ${exact}"
echo "endings: ${ended} of ${endings} with their line and byte count, ${hung} without a line in 10 s"
echo "  slowest caller run to ending line: ${slowest} ms"
echo "  resident set: ${ending_start} KiB before the endings, ${ending_end} KiB after;"
echo "  growth after ending ${ending_warmup}: ${ending_max} KiB (goal < 1024)"
echo "SIGTERM: status ${rc} after ${stop_s} s"
echo "samples: $csv"
verdict=pass
[ "$stream_growth" -lt 1024 ] && [ "$ending_max" -lt 1024 ] && [ "$exact" = yes ] && [ "$hung" -eq 0 ] &&
  [ "$ended" -eq "$endings" ] && [ "$rc" -eq 0 ] && [ "$stop_s" -le 5 ] || verdict=fail
echo "verdict: $verdict"
[ "$verdict" = pass ]

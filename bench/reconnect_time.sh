#!/usr/bin/env bash
# Back on air: how long after a listener comes up late does the first
# payload reach it? The sender starts against a port where nothing listens;
# the listener (the project's test listener) appears DELAY ms later, plus an
# offset that spreads the rounds over one second, so that every phase of
# the sender's handshake rhythm is met; the same offsets for every sender.
# Taken from the listener's "listening": the connection ("accepted") and
# the first payload's arrival (the listener hands payloads out as they come,
# without TSBPD: a player's latency comes on top). korvanta runs side by
# side, in alternating rounds, with GStreamer's srtsink and, with -o, a
# second korvanta binary (an older build).
#   bench/reconnect_time.sh [-b BUILD_DIR] [-n ROUNDS] [-d DELAY_MS] [-o OTHER_KORVANTA]
# -b build directory with korvanta and tests/srt_test_listener (default
# build), -n rounds per sender (default 3), -d the listener's least delay
# after the sender started (default 2000). Prints every round and the
# medians per sender, in ms. Not part of CI.
set -euo pipefail
cd "$(dirname "$0")/.."
HARNESS_NAME=reconnect_time.sh
# shellcheck source=bench/harness.sh
source bench/harness.sh

build=build
rounds=3
delay_ms=2000
other=""
while getopts "b:n:d:o:" opt; do
  case $opt in
    b) build=$OPTARG ;;
    n) rounds=$OPTARG ;;
    d) delay_ms=$OPTARG ;;
    o) other=$OPTARG ;;
    *) exit 2 ;;
  esac
done
bin=$build/korvanta
listener=$build/tests/srt_test_listener
[ -x "$bin" ] || { echo "no $bin; build first" >&2; exit 2; }
[ -x "$listener" ] || { echo "no $listener; build the tests first" >&2; exit 2; }
[ -z "$other" ] || [ -x "$other" ] || { echo "no $other" >&2; exit 2; }

work=$(mktemp -d /tmp/korvanta-reconnect-XXXXXX)
harness_on_exit rm -rf "$work"
sender_pid=""
listener_pid=""

# A live raw stream, no encoder: the sender's connect is all that is timed.
caps="video/x-raw,format=GRAY8,width=188,height=4,framerate=100/1"
echo "videotestsrc is-live=true pattern=snow ! $caps ! appsink name=appsink" >"$work/live.pipeline"

now_us() { local t=$EPOCHREALTIME; echo "${t/./}"; }

# A UDP port that was free a moment ago: the listener's own pick, let go.
free_port() {
  "$listener" --bind 127.0.0.1 --port 0 2>"$work/probe.err" &
  local pid=$!
  local port=""
  for _ in $(seq 100); do
    port=$(sed -n 's/^listening on \([0-9]*\).*/\1/p' "$work/probe.err" | head -n 1)
    [ -n "$port" ] && break
    sleep 0.02
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "$port"
}

# One round: start_sender PORT must start the sender in the background and
# set sender_pid; the listener comes offset_ms after DELAY. Prints "ACCEPTED
# FIRST" in ms from "listening", "none" for what did not come within 10 s.
round() {
  local start_sender=$1 offset_ms=$2 port
  # run in a subshell of its own: what it starts ends with it on every path,
  # and the main shell's steps (the work folder) stay the main shell's
  harness_steps=()
  trap harness_cleanup EXIT
  port=$(free_port)
  [ -n "$port" ] || { echo "no free port" >&2; exit 1; }
  "$start_sender" "$port"
  sleep "$(awk "BEGIN { print ($delay_ms + $offset_ms) / 1000 }")"
  : >"$work/listener.err"
  harness_start listener_pid "$listener" --bind 127.0.0.1 --port "$port" --data /dev/null --no-tsbpd 1 2>"$work/listener.err"
  local listening="" accepted="" first=""
  local deadline=$(( $(now_us) + 10000000 ))
  while [ "$(now_us)" -lt "$deadline" ]; do
    [ -z "$listening" ] && grep -q "listening on" "$work/listener.err" && listening=$(now_us)
    [ -z "$accepted" ] && grep -q "^accepted" "$work/listener.err" && accepted=$(now_us)
    if grep -q "first payload" "$work/listener.err"; then
      first=$(now_us)
      [ -n "$accepted" ] || accepted=$first
      break
    fi
    sleep 0.002
  done
  kill "$sender_pid" "$listener_pid" 2>/dev/null || true
  wait "$sender_pid" "$listener_pid" 2>/dev/null || true
  harness_forget
  local a=none f=none
  [ -n "$listening" ] && [ -n "$accepted" ] && a=$(( (accepted - listening) / 1000 ))
  [ -n "$listening" ] && [ -n "$first" ] && f=$(( (first - listening) / 1000 ))
  echo "$a $f"
}

start_korvanta() {
  harness_start sender_pid "$bin" "$work/live.pipeline" 127.0.0.1 "$1" -l 200 2>"$work/sender.err"
}
start_other() {
  harness_start sender_pid "$other" "$work/live.pipeline" 127.0.0.1 "$1" -l 200 2>"$work/sender.err"
}
start_srtsink() {
  harness_start sender_pid gst-launch-1.0 -q videotestsrc is-live=true pattern=snow ! "$caps" ! \
    srtsink uri="srt://127.0.0.1:$1?mode=caller&latency=200" wait-for-connection=true >/dev/null 2>"$work/sender.err"
}

senders=(korvanta)
[ -n "$other" ] && senders+=(other)
gst-inspect-1.0 srtsink >/dev/null 2>&1 && senders+=(srtsink)

declare -A accepted_ms first_ms
for ((r = 0; r < rounds; r++)); do
  offset=$(( r * 1000 / rounds ))
  for s in "${senders[@]}"; do
    read -r a f < <(round "start_$s" "$offset")
    accepted_ms[$s]="${accepted_ms[$s]:-} $a"
    first_ms[$s]="${first_ms[$s]:-} $f"
    echo "round $((r + 1)) (listener at $((delay_ms + offset)) ms) $s: accepted $a ms, first payload $f ms"
  done
done

# A round without the event sorts last, as the longest.
median() {
  tr ' ' '\n' | grep -v '^$' | sed 's/^none$/999999/' | sort -n |
    awk '{ v[NR] = $1 } END { m = v[int((NR + 1) / 2)]; print (NR == 0 || m == 999999) ? "none" : m }'
}
echo "listener up ${delay_ms} ms (+ 0..1000) after the sender; medians of $rounds, ms after it listened:"
for s in "${senders[@]}"; do
  echo "  $s: accepted $(echo "${accepted_ms[$s]}" | median), first payload $(echo "${first_ms[$s]}" | median)" \
    "(first payloads:${first_ms[$s]})"
done

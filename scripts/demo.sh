#!/usr/bin/env bash
# Demo: streams a test pattern with audio through korvanta to a local SRT listener and shows what arrived.
#
#   bash scripts/demo.sh [SECONDS]     (default 8 seconds of streaming)
#
# srt-live-transmit listens on a free loopback port and writes what it
# receives to a file; korvanta runs examples/demo.pipeline against it, is
# stopped with SIGINT, and ffprobe describes the received MPEG-TS file.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-8}
case "$seconds" in
  ''|*[!0-9]*) echo "usage: bash scripts/demo.sh [SECONDS]" >&2; exit 2 ;;
esac

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target korvanta >/dev/null

work=$(mktemp -d /tmp/korvanta-demo.XXXXXX)
listener_pid=""
korvanta_pid=""
cleanup() {
  [ -n "$korvanta_pid" ] && kill "$korvanta_pid" 2>/dev/null || true
  [ -n "$listener_pid" ] && kill "$listener_pid" 2>/dev/null || true
}
trap cleanup EXIT

udp_port_busy() { ss -Huln "sport = :$1" | grep -q .; }

# A free UDP port on loopback, and the listener on it.
port=""
for _ in $(seq 1 20); do
  candidate=$((20000 + RANDOM % 40000))
  udp_port_busy "$candidate" && continue
  srt-live-transmit -q "srt://127.0.0.1:$candidate?mode=listener" file://con \
    >"$work/received.ts" 2>"$work/listener.log" &
  listener_pid=$!
  for _ in $(seq 1 50); do
    udp_port_busy "$candidate" && break
    sleep 0.1
  done
  if udp_port_busy "$candidate" && kill -0 "$listener_pid" 2>/dev/null; then
    port=$candidate
    break
  fi
  kill "$listener_pid" 2>/dev/null || true
  listener_pid=""
done
if [ -z "$port" ]; then
  echo "demo: could not start srt-live-transmit on a loopback port" >&2
  exit 1
fi
echo "demo: srt-live-transmit listening on 127.0.0.1:$port, writing $work/received.ts"

# A latency of 1 s: the listener drops what it still holds back when the
# caller closes, so the received file is shorter than the run by about this;
# and it stays well above the round-trip estimate that libsrt reports before
# its first measurement, which would otherwise send the bitrate to the minimum.
./build/korvanta examples/demo.pipeline 127.0.0.1 "$port" -l 1000 -s demo 2>"$work/korvanta.log" &
korvanta_pid=$!
echo "demo: streaming for $seconds s (korvanta log: $work/korvanta.log)"
sleep "$seconds"
kill -INT "$korvanta_pid" 2>/dev/null || true
status=0
wait "$korvanta_pid" || status=$?
korvanta_pid=""
grep -E "^SRT connected|exiting|Failed to establish" "$work/korvanta.log" | head -n 5 || true
echo "demo: korvanta exited with status $status"

# srt-live-transmit ends by itself once the caller is gone.
for _ in $(seq 1 30); do
  kill -0 "$listener_pid" 2>/dev/null || break
  sleep 0.1
done
kill "$listener_pid" 2>/dev/null || true
wait "$listener_pid" 2>/dev/null || true
listener_pid=""

size=$(stat -c %s "$work/received.ts")
echo "demo: received $size bytes"
if [ "$size" -eq 0 ]; then
  echo "demo: nothing arrived" >&2
  exit 1
fi
echo "demo: ffprobe of what arrived:"
ffprobe -v error \
  -show_entries stream=index,codec_type,codec_name,width,height,r_frame_rate,sample_rate,channels:format=format_name,duration \
  -of compact=p=0:nk=0 "$work/received.ts" | awk 'NF && !seen[$0]++'
# One received frame, to see the status overlay as the receiver does.
if ffmpeg -v error -y -sseof -1.5 -i "$work/received.ts" -frames:v 1 "$work/frame.png"; then
  echo "demo: a received frame: $work/frame.png"
fi
[ "$status" -eq 0 ]

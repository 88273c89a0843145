#!/usr/bin/env bash
# Demo: streams a test pattern with audio through korvanta to a local SRT listener and shows what arrived.
#
#   bash scripts/demo.sh [SECONDS]     (default 8 seconds of streaming)
#
# srt-live-transmit listens and writes what it receives to a file; korvanta
# runs examples/demo.pipeline against it, is stopped with SIGINT, and ffprobe
# describes the received MPEG-TS file; one received frame is saved as PNG.
#
# As root, the listener runs in a network namespace of its own, reached over
# a veth pair, so that the stream crosses an interface that the network
# overlay shows: its rate and share are real figures. Otherwise the stream
# goes over loopback, which the overlay never counts, and its figures stay 0.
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
netns=""
veth=""
listener_pid=""
korvanta_pid=""
sleep_pid=""

# True while process $1 runs; a child that has ended but is not yet reaped
# (as in the traps, where bash reaps later) has ended.
alive() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [[ $state != Z* ]]
}

# Waits up to $2 tenths of a second for process $1 to end; true when it has.
wait_gone() {
  local i
  for ((i = 0; i < $2; i++)); do
    alive "$1" || return 0
    sleep 0.1
  done
  ! alive "$1"
}

# Ends what the demo started, whichever way it ends. korvanta ignores SIGINT
# until it is connected (a background job of a script), so SIGTERM goes first.
cleanup() {
  local pid
  [ -n "$sleep_pid" ] && kill "$sleep_pid" 2>/dev/null
  for pid in "$korvanta_pid" "$listener_pid"; do
    [ -n "$pid" ] || continue
    alive "$pid" && kill -TERM "$pid" 2>/dev/null
    wait_gone "$pid" 50 || kill -KILL "$pid" 2>/dev/null || true
  done
  # The pair goes with the namespace too, but only once the kernel has
  # finished with the namespace; deleting it first makes it go at once.
  [ -n "$veth" ] && ip link del "$veth" 2>/dev/null
  [ -n "$netns" ] && ip netns del "$netns" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Namespaces of earlier demos that were killed before they could clean up.
remove_stale_namespaces() {
  local name pid
  for name in $(ip netns list 2>/dev/null | awk '$1 ~ /^korvanta-demo-[0-9]+$/ {print $1}'); do
    pid=${name##*-}
    alive "$pid" || ip netns del "$name" 2>/dev/null || true
  done
}

# A namespace for the listener and a veth pair into it, on a /30 that no
# interface here uses yet. Sets addr and link; fails without root or without
# the right to make namespaces (an unprivileged container).
make_namespace() {
  [ "$(id -u)" -eq 0 ] || return 1
  remove_stale_namespaces
  local name="korvanta-demo-$$" subnet="" i
  for ((i = 0; i < 20; i++)); do
    local candidate="10.213.$(((RANDOM % 250) + 1))"
    if ! ip -4 addr show | grep -q "inet $candidate\." && ! ip -4 route show | grep -q "^$candidate\."; then
      subnet=$candidate
      break
    fi
  done
  [ -n "$subnet" ] || return 1
  # A short name, so that the overlay's label fits under its ring.
  link=""
  for ((i = 0; i < 10; i++)); do
    ip link show "demo$i" >/dev/null 2>&1 || { link="demo$i"; break; }
  done
  [ -n "$link" ] || return 1
  ip netns add "$name" 2>/dev/null || return 1
  netns=$name
  ip link add "$link" type veth peer name uplink netns "$netns" 2>/dev/null || return 1
  veth=$link
  ip addr add "$subnet.1/30" dev "$link" &&
    ip link set "$link" up &&
    ip -n "$netns" link set lo up &&
    ip -n "$netns" addr add "$subnet.2/30" dev uplink &&
    ip -n "$netns" link set uplink up || return 1
  addr="$subnet.2"
}

# The listener's commands run in its namespace: ip execs them there, so
# that $! is the listener itself.
in_listener_ns=()
if make_namespace; then
  in_listener_ns=(ip netns exec "$netns")
  echo "demo: the listener runs in network namespace $netns, reached over the veth pair $link;"
  echo "demo: the overlay shows the rate and share of $link beside this machine's other interfaces"
else
  [ -n "$veth" ] && { ip link del "$veth" 2>/dev/null || true; veth=""; }
  [ -n "$netns" ] && { ip netns del "$netns" 2>/dev/null || true; netns=""; }
  addr=127.0.0.1
  if [ "$(id -u)" -eq 0 ]; then
    echo "demo: no network namespace could be made, streaming over loopback: the overlay will show zeros"
  else
    echo "demo: not root, streaming over loopback: the overlay will show zeros, if it is drawn at all (its images go to /run)"
  fi
fi
if [ -n "$netns" ] && [ -f /etc/tarnvix-net-overlay.conf ]; then
  echo "demo: the overlay follows /etc/tarnvix-net-overlay.conf: if that names interfaces, $link shows only among them"
fi

udp_port_busy() { "${in_listener_ns[@]}" ss -Huln "sport = :$1" | grep -q .; }

# A free UDP port, and the listener on it.
port=""
for _ in $(seq 1 20); do
  candidate=$((20000 + RANDOM % 40000))
  udp_port_busy "$candidate" && continue
  "${in_listener_ns[@]}" srt-live-transmit -q "srt://$addr:$candidate?mode=listener" file://con \
    >"$work/received.ts" 2>"$work/listener.log" &
  listener_pid=$!
  for _ in $(seq 1 50); do
    udp_port_busy "$candidate" && break
    sleep 0.1
  done
  if udp_port_busy "$candidate" && alive "$listener_pid"; then
    port=$candidate
    break
  fi
  kill "$listener_pid" 2>/dev/null || true
  wait_gone "$listener_pid" 30 || true
  listener_pid=""
done
if [ -z "$port" ]; then
  echo "demo: could not start srt-live-transmit on $addr" >&2
  exit 1
fi
echo "demo: srt-live-transmit listening on $addr:$port, writing $work/received.ts"

# A latency of 1 s: the end comes soon after the SIGINT, and it stays well
# above the round-trip estimate that libsrt reports before its first
# measurement, which would otherwise send the bitrate to the minimum. The
# delivery controller, as the shipped settings use: it follows what the link delivers.
./build/korvanta examples/demo.pipeline "$addr" "$port" -l 1000 -a delivery -s demo >"$work/korvanta.log" 2>&1 &
korvanta_pid=$!
connected=0
for _ in $(seq 1 150); do
  grep -q "^SRT connected" "$work/korvanta.log" && { connected=1; break; }
  alive "$korvanta_pid" || break
  sleep 0.1
done
if [ "$connected" -ne 1 ]; then
  echo "demo: korvanta did not connect within 15 s:" >&2
  tail -n 5 "$work/korvanta.log" >&2
  exit 1
fi
echo "demo: streaming for $seconds s (korvanta log: $work/korvanta.log)"
# In the background, so that a signal to the demo is served at once.
sleep "$seconds" &
sleep_pid=$!
wait "$sleep_pid"
sleep_pid=""
kill -INT "$korvanta_pid" 2>/dev/null || true
# The orderly end takes about the latency; korvanta forces its exit 3 s in.
if ! wait_gone "$korvanta_pid" 100; then
  echo "demo: korvanta did not end within 10 s of SIGINT" >&2
  exit 1
fi
status=0
wait "$korvanta_pid" || status=$?
korvanta_pid=""
grep -E "^SRT connected|exiting|Failed to establish" "$work/korvanta.log" | head -n 5 || true
echo "demo: korvanta exited with status $status"

# srt-live-transmit ends by itself once the caller is gone.
wait_gone "$listener_pid" 30 || kill "$listener_pid" 2>/dev/null || true
wait_gone "$listener_pid" 30 || kill -KILL "$listener_pid" 2>/dev/null || true
wait "$listener_pid" 2>/dev/null || true
listener_pid=""

size=$(stat -c %s "$work/received.ts")
echo "demo: received $size bytes"
if [ "$size" -eq 0 ]; then
  echo "demo: nothing arrived" >&2
  exit 1
fi
echo "demo: ffprobe of what arrived:"
timeout 60 ffprobe -v error \
  -show_entries stream=index,codec_type,codec_name,width,height,r_frame_rate,sample_rate,channels:format=format_name,duration \
  -of compact=p=0:nk=0 "$work/received.ts" | awk 'NF && !seen[$0]++'
# One received frame, to see the status overlay as the receiver does: the
# first key frame of the last 3 s, so that the decoder starts clean. Its
# complaints about the cut stream go to a log of their own.
if timeout 60 ffmpeg -v error -y -sseof -3 -skip_frame nokey -i "$work/received.ts" -frames:v 1 \
  "$work/frame.png" 2>"$work/ffmpeg.log" && [ -s "$work/frame.png" ]; then
  echo "demo: a received frame: $work/frame.png"
else
  echo "demo: no frame could be saved (see $work/ffmpeg.log)" >&2
fi
[ "$status" -eq 0 ]

#!/usr/bin/env bash
# Adaptation over an emulated link: korvanta and a fixed-bitrate sender, side by side, on a changing capacity.
#
#   sudo bash bench/bitrate_link.sh [-s SCHEDULE] [-d DELAY_MS] [-q QUEUE] [-t SECONDS]
#                                   [-o OUT] [-B BEFORE_OUT] [BUILD_DIR]
#
#   -s  capacity schedule: "START:MBIT ..." (start in seconds, may have
#       decimals; default "0:8 20:2 40:5"), or "random:SEED:LOW:HIGH:HOLD_MIN:HOLD_MAX"
#       for a capacity drawn anew every HOLD_MIN to HOLD_MAX seconds between
#       LOW and HIGH Mbit/s (a fixed generator from SEED, 0.1 resolution), e.g.
#       "random:7:1.5:6:2:5"
#   -d  base delay each way in ms (default 40); 0 leaves the relay out
#   -q  router queue: "pfifo:PACKETS" (default pfifo:100) or "bfifo:BYTES"
#   -t  run length in seconds (default 60)
#   -o  output directory (default BUILD_DIR/bench/bitrate-link-<time>)
#   -B  an earlier run's output directory of the same schedule, drawn beside
#       this one in the plot (the controller as it was)
#   -k  the korvanta binary to run (default BUILD_DIR/korvanta), e.g. one
#       built from an earlier commit, with this build's receiver and relay
#   -p  videotestsrc pattern of both senders (default snow, which x264 cannot
#       compress, so it sends about what it is asked for; smpte is a still picture)
#
# Two identical links are built, one per sender, each from three network
# namespaces (sender, router, receiver) joined by veth pairs. The router's
# egress towards the receiver, the sending direction, is shaped with htb (the
# queue of -q under it) and the rate follows the schedule. This kernel has no
# netem, so the base delay is added by a user-space relay on the receiving
# side (bench/bitrate_delay_relay.cpp). A listener
# (bench/bitrate_receiver.cpp) logs every 100 ms the received rate, its SRT
# loss and drop totals, the delivery latency and the RTT, and at the end the
# delivered media by origin time.
#
# Output in OUT: korvanta.csv, baseline.csv (and *_origin.csv), capacity.csv,
# offered.csv, summary.txt (the table), bitrate_link.png and the senders'
# logs. A korvanta built with -DKORVANTA_BITRATE_TRACE=ON also leaves
# korvanta_trace.csv, one line per controller step, with the run's time t_s
# in front. Nothing outside the namespaces it creates is touched; the
# namespaces are removed on every exit.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "bitrate_link.sh: needs root for network namespaces" >&2
  exit 1
fi

SCHEDULE="0:8 20:2 40:5"
DELAY_MS=40
QUEUE=pfifo:100
DURATION=60
OUT=""
BEFORE=""
KORVANTA=""
PATTERN=snow
while getopts "s:d:q:t:o:B:k:p:" opt; do
  case $opt in
    s) SCHEDULE=$OPTARG ;;
    d) DELAY_MS=$OPTARG ;;
    q) QUEUE=$OPTARG ;;
    t) DURATION=$OPTARG ;;
    o) OUT=$OPTARG ;;
    B) BEFORE=$OPTARG ;;
    k) KORVANTA=$OPTARG ;;
    p) PATTERN=$OPTARG ;;
    *) sed -n '3,24p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "${1:-$HERE/../build}" && pwd)
OUT=${OUT:-$BUILD/bench/bitrate-link-$(date +%Y%m%d-%H%M%S)}
LATENCY=2000
MIN_BPS=500000
MAX_BPS=8000000
BASELINE_KBPS=6000

case $QUEUE in
  pfifo:[0-9]*|bfifo:[0-9]*) ;;
  *) echo "bitrate_link.sh: queue must be pfifo:PACKETS or bfifo:BYTES" >&2; exit 2 ;;
esac
[[ $DELAY_MS =~ ^[0-9]+$ ]] || { echo "bitrate_link.sh: delay must be whole ms" >&2; exit 2; }
[[ $DURATION =~ ^[0-9]+$ ]] || { echo "bitrate_link.sh: duration must be whole seconds" >&2; exit 2; }

# the schedule as "start_s:mbit" words, the random one drawn here
if [[ $SCHEDULE == random:* ]]; then
  IFS=: read -r _ seed low high hold_min hold_max <<< "$SCHEDULE"
  # Park-Miller's generator, exact in awk's doubles, so that every awk draws
  # the same schedule from a seed
  SCHEDULE=$(awk -v seed="$seed" -v low="$low" -v high="$high" -v hmin="$hold_min" -v hmax="$hold_max" \
    -v duration="$DURATION" '
    function draw() { x = (x * 16807) % 2147483647; return x / 2147483647 }
    BEGIN {
      x = seed % 2147483646 + 1; t = 0; out = ""
      while (t < duration) {
        out = out sprintf("%s%.1f:%.1f", out == "" ? "" : " ", t, low + draw() * (high - low))
        t += int((hmin + draw() * (hmax - hmin)) * 10 + 0.5) / 10
      }
      print out
    }')
fi
read -r -a PHASES <<< "$SCHEDULE"
for phase in "${PHASES[@]}"; do
  [[ $phase =~ ^[0-9]+(\.[0-9]+)?:[0-9]+(\.[0-9]+)?$ ]] ||
    { echo "bitrate_link.sh: bad schedule entry $phase" >&2; exit 2; }
done
[[ ${PHASES[0]%%:*} =~ ^0(\.0*)?$ ]] || { echo "bitrate_link.sh: the schedule must start at 0" >&2; exit 2; }

KORVANTA=${KORVANTA:-$BUILD/korvanta}
RECEIVER=$BUILD/bench/bitrate_receiver
RELAY=$BUILD/bench/bitrate_delay_relay
for tool in "$KORVANTA" "$RECEIVER" "$RELAY"; do
  [ -x "$tool" ] || { echo "bitrate_link.sh: $tool is not built" >&2; exit 1; }
done
command -v gst-launch-1.0 >/dev/null || { echo "bitrate_link.sh: gst-launch-1.0 missing" >&2; exit 1; }
gst-inspect-1.0 --exists x264enc && gst-inspect-1.0 --exists srtsink && gst-inspect-1.0 --exists mpegtsmux ||
  { echo "bitrate_link.sh: needs x264enc, mpegtsmux and srtsink" >&2; exit 1; }

mkdir -p "$OUT"

# unique per run: namespace and device names carry the pid, addresses a pid-derived /30
TAG=$$
OCTET=$(( (TAG % 100) * 2 + 20 ))
pids=()
namespaces=()

cleanup() {
  set +e
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  sleep 1
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null; done
}
trap cleanup EXIT INT TERM

# link_up NAME INDEX: sender NAME-s, router NAME-m, receiver NAME-r. The
# shaper sits on the router's egress towards the receiver, so a full queue
# drops packets as a congested link does, instead of holding the sender's
# socket back as a queue on the sender's own interface would.
link_up() {
  local name=$1 idx=$2
  local s="kvb$TAG-$name-s" m="kvb$TAG-$name-m" r="kvb$TAG-$name-r"
  local a="10.77.$((OCTET + idx))" b="10.78.$((OCTET + idx))"
  for ns in "$s" "$m" "$r"; do
    ip netns add "$ns"
    namespaces+=("$ns")
    ip -n "$ns" link set lo up
  done
  ip link add "kv$TAG${idx}s" type veth peer name "kv$TAG${idx}ms"
  ip link add "kv$TAG${idx}r" type veth peer name "kv$TAG${idx}mr"
  ip link set "kv$TAG${idx}s" netns "$s"
  ip link set "kv$TAG${idx}ms" netns "$m"
  ip link set "kv$TAG${idx}mr" netns "$m"
  ip link set "kv$TAG${idx}r" netns "$r"
  ip -n "$s" addr add "$a.1/30" dev "kv$TAG${idx}s"
  ip -n "$m" addr add "$a.2/30" dev "kv$TAG${idx}ms"
  ip -n "$m" addr add "$b.1/30" dev "kv$TAG${idx}mr"
  ip -n "$r" addr add "$b.2/30" dev "kv$TAG${idx}r"
  ip -n "$s" link set "kv$TAG${idx}s" up
  ip -n "$m" link set "kv$TAG${idx}ms" up
  ip -n "$m" link set "kv$TAG${idx}mr" up
  ip -n "$r" link set "kv$TAG${idx}r" up
  ip -n "$s" route add default via "$a.2"
  ip -n "$r" route add default via "$b.1"
  ip netns exec "$m" sysctl -qw net.ipv4.ip_forward=1
  tc -n "$m" qdisc add dev "kv$TAG${idx}mr" root handle 1: htb default 10
  local first=${PHASES[0]##*:}
  tc -n "$m" class add dev "kv$TAG${idx}mr" parent 1: classid 1:10 htb rate "${first}mbit" ceil "${first}mbit"
  tc -n "$m" qdisc add dev "kv$TAG${idx}mr" parent 1:10 handle 10: "${QUEUE%%:*}" limit "${QUEUE##*:}"
}

set_capacity() {
  local mbit=$1 idx=0
  for name in korvanta baseline; do
    tc -n "kvb$TAG-$name-m" class change dev "kv$TAG${idx}mr" parent 1: classid 1:10 htb rate "${mbit}mbit" ceil "${mbit}mbit"
    idx=$((idx + 1))
  done
}

now_ms() { date +%s%3N; }
sleep_until() { # absolute CLOCK_REALTIME ms
  local left=$(( $1 - $(now_ms) ))
  [ "$left" -gt 0 ] && sleep "$(printf '%d.%03d' $((left / 1000)) $((left % 1000)))"
  return 0
}

link_up korvanta 0
link_up baseline 1

[[ $PATTERN =~ ^[a-z0-9-]+$ ]] || { echo "bitrate_link.sh: bad pattern $PATTERN" >&2; exit 2; }
VIDEO="videotestsrc is-live=true pattern=$PATTERN ! video/x-raw,width=640,height=360,framerate=30/1"
X264="tune=zerolatency speed-preset=ultrafast key-int-max=60"
printf '%s\n' "$VIDEO ! x264enc name=venc_kbps $X264 ! mpegtsmux alignment=7 ! appsink name=appsink sync=false" \
  > "$OUT/pipeline.txt"
printf '%s\n%s\n' "$MIN_BPS" "$MAX_BPS" > "$OUT/bitrate.txt"

# the run's time zero, shared by the listeners' logs and the capacity script
T0=$(( $(now_ms) + 3000 ))
idx=0
receivers=()
for name in korvanta baseline; do
  r="kvb$TAG-$name-r"
  net="10.78.$((OCTET + idx))"
  if [ "$DELAY_MS" -gt 0 ]; then
    ip netns exec "$r" "$RECEIVER" 9000 "$OUT/$name.csv" "$DURATION" "$T0" "$LATENCY" "$OUT/${name}_origin.csv" &
    pids+=($!)
    receivers+=($!)
    ip netns exec "$r" "$RELAY" "$net.2" 9001 127.0.0.1 9000 "$DELAY_MS" $((DURATION + 10)) &
    pids+=($!)
  else
    ip netns exec "$r" "$RECEIVER" 9001 "$OUT/$name.csv" "$DURATION" "$T0" "$LATENCY" "$OUT/${name}_origin.csv" &
    pids+=($!)
    receivers+=($!)
  fi
  idx=$((idx + 1))
done
sleep 0.5

ip netns exec "kvb$TAG-korvanta-s" "$KORVANTA" "$OUT/pipeline.txt" "10.78.$OCTET.2" 9001 \
  -b "$OUT/bitrate.txt" -l "$LATENCY" > "$OUT/korvanta.log" 2>&1 &
korvanta_pid=$!
pids+=($korvanta_pid)
# The same pacing as korvanta's connection (input rate + 20 %), so the two
# differ only in what the encoder is told.
# shellcheck disable=SC2086
ip netns exec "kvb$TAG-baseline-s" gst-launch-1.0 -q $VIDEO ! x264enc bitrate="$BASELINE_KBPS" $X264 \
  ! mpegtsmux alignment=7 ! srtsink "uri=srt://10.78.$((OCTET + 1)).2:9001?mode=caller&latency=$LATENCY&maxbw=0&oheadbw=20" \
  > "$OUT/baseline.log" 2>&1 &
baseline_pid=$!
pids+=($baseline_pid)

# What each sender offers to its link, every 100 ms: what the shaper sent,
# what it dropped and what waits in its queue, from tc's counters. Unlike the
# received rate this is not capped by the capacity.
offered_sampler() {
  local prev_k="" prev_b="" t
  echo "t_s,korvanta_mbps,baseline_mbps" > "$OUT/offered.csv"
  while [ "$(now_ms)" -lt $((T0 + DURATION * 1000)) ]; do
    t=$(( $(now_ms) - T0 ))
    local cur_k cur_b
    cur_k=$(qdisc_offered_bytes "kvb$TAG-korvanta-m" "kv${TAG}0mr")
    cur_b=$(qdisc_offered_bytes "kvb$TAG-baseline-m" "kv${TAG}1mr")
    if [ -n "$prev_k" ] && [ "$t" -ge 0 ]; then
      awk -v t="$t" -v k="$cur_k" -v pk="$prev_k" -v b="$cur_b" -v pb="$prev_b" -v dt="$((t - prev_t))" \
        'BEGIN { printf "%.1f,%.3f,%.3f\n", t / 1000, (k - pk) * 8 / dt / 1000, (b - pb) * 8 / dt / 1000 }' \
        >> "$OUT/offered.csv"
    fi
    prev_k=$cur_k; prev_b=$cur_b; prev_t=$t
    sleep 0.1
  done
}
# bytes sent + bytes dropped (at the mean packet size) + bytes queued, of the pfifo
qdisc_offered_bytes() {
  tc -s -n "$1" qdisc show dev "$2" parent 1:10 | awk '
    / Sent / { sent = $2; pkts = $4; sub(/,/, "", $7); dropped = $7 }
    / backlog / { b = $2; sub(/b$/, "", b); if (b ~ /K$/) { sub(/K$/, "", b); b *= 1000 } backlog = b }
    END { size = pkts > 0 ? sent / pkts : 1316; printf "%.0f\n", sent + dropped * size + backlog }'
}

echo "t_s,capacity_mbps" > "$OUT/capacity.csv"
offered_sampler &
pids+=($!)
for phase in "${PHASES[@]}"; do
  start=${phase%%:*}
  mbit=${phase##*:}
  sleep_until $((T0 + $(awk -v s="$start" 'BEGIN { printf "%d", s * 1000 }')))
  set_capacity "$mbit"
  echo "$start,$mbit" >> "$OUT/capacity.csv"
  echo "t=${start}s capacity ${mbit} Mbit/s"
done
echo "$DURATION,${PHASES[-1]##*:}" >> "$OUT/capacity.csv"
sleep_until $((T0 + DURATION * 1000 + 500))

kill -TERM "$korvanta_pid" "$baseline_pid" 2>/dev/null || true
wait "${receivers[@]}" 2>/dev/null || true

if grep -q '^bitrate_trace,' "$OUT/korvanta.log"; then
  grep '^bitrate_trace,' "$OUT/korvanta.log" | cut -d, -f2- | awk -F, -v t0="$T0" -v OFS=, '
    NR == 1 { print "t_s", $0; next }
    { printf "%.3f,%s\n", ($1 - t0) / 1000, $0 }' > "$OUT/korvanta_trace.csv"
  grep -v '^bitrate_trace,' "$OUT/korvanta.log" > "$OUT/korvanta.log.tmp" && mv "$OUT/korvanta.log.tmp" "$OUT/korvanta.log"
fi
printf 'schedule %s\ndelay %s ms each way\nqueue %s\nduration %s s\npattern %s\n' "${PHASES[*]}" "$DELAY_MS" \
  "$QUEUE" "$DURATION" "$PATTERN" > "$OUT/setup.txt"

DELAY_MS=$DELAY_MS BASELINE_KBPS=$BASELINE_KBPS BEFORE=$BEFORE \
  bash "$HERE/bitrate_link_report.sh" "$OUT" "${PHASES[*]}" "$DURATION" "$LATENCY" | tee "$OUT/summary.txt"
echo "results in $OUT"

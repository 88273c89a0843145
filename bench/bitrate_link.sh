#!/usr/bin/env bash
# Adaptation over an emulated link: korvanta's controllers and a fixed-bitrate sender, side by side, on a changing capacity.
#
#   sudo bash bench/bitrate_link.sh [-c CONTROLLERS] [-s SCHEDULE] [-d DELAY_MS] [-q QUEUE]
#                                   [-L LOSS_PCT] [-e ENCODER] [-t SECONDS] [-p PATTERN]
#                                   [-l LATENCY_MS] [-K KEYFRAME_S]
#                                   [-o OUT] [-B BEFORE_OUT] [-k KORVANTA] [-n SLOT] [BUILD_DIR]
#
#   -c  korvanta's controllers to run, each on its own link: buffer (korvanta's
#       default, run without -a) and/or delivery (run with -a delivery);
#       repeat the option or give a list, e.g. "-c buffer,delivery" (default buffer);
#       or "flood" alone with a trace: no video, a UDP flood at 1.5 times the
#       trace's highest 100 ms over one link, and instead of the table how
#       faithfully the link followed the trace (bench/trace_fidelity.sh)
#   -s  capacity schedule: "START:MBIT ..." (start in seconds, may have
#       decimals; default "0:8 20:2 40:5"), or "random:SEED:LOW:HIGH:HOLD_MIN:HOLD_MAX"
#       for a capacity drawn anew every HOLD_MIN to HOLD_MAX seconds between
#       LOW and HIGH Mbit/s (a fixed generator from SEED, 0.1 resolution), e.g.
#       "random:7:1.5:6:2:5", or "trace:FILE[:SCALE[:START:END]]" for a recorded
#       capacity trace (one line per opportunity to send one 1500-byte packet,
#       its time in ms; a time repeated N times is N packets in that ms),
#       its capacity times SCALE (default 1), the piece from START to END
#       seconds of it (default all of it), repeated if the run is longer, or
#       "synth:SEED[:MEAN_LOW:MEAN_HIGH]" for a synthetic cellular trace of
#       the run's length from bench/cellular_trace.cpp (a mean drifting
#       between MEAN_LOW and MEAN_HIGH Mbit/s, default 1.5 and 6, fast
#       variation, deep fades and short outages), written to OUT/synth.up
#   -d  base delay each way in ms (default 40); 0 leaves the relay out
#   -q  the queue in front of the bottleneck: "pfifo:PACKETS" (default
#       pfifo:100) or "bfifo:BYTES" on the router, or "sender-bfifo:BYTES" on
#       the sender's own interface, like a modem's buffer (see below)
#   -L  random loss in percent (0.1 resolution, default 0) of what the senders
#       send towards their receivers, dropped by nftables in the sender's namespace
#   -e  encoder of every sender: x264 (default) or openh264 (another rate
#       control)
#   -t  run length in seconds (default 60)
#   -l  the SRT latency of every sender and receiver in ms (default 2000)
#   -K  the encoders' keyframe interval in seconds, 1 to 10 (default 2)
#   -p  videotestsrc pattern of every sender, a name and optional properties
#       (default for x264 snow, which it cannot compress, so it sends about
#       what it is asked for; smpte is a still picture. For openh264 a moving
#       zone plate, "zone-plate kt=1 kt2=5 kx2=30 ky2=30": on snow its
#       bitrate mode sends 15 Mbit/s whatever it is asked for)
#   -o  output directory (default BUILD_DIR/bench/bitrate-link-<time>)
#   -B  an earlier run's output directory of the same schedule, whose first
#       controller is drawn beside this run in the plot (the controller as it was)
#   -k  the korvanta binary to run (default BUILD_DIR/korvanta), e.g. one
#       built from an earlier commit, with this build's receiver and relay
#   -n  address slot 0-63 of this run (default the pid's remainder by 64);
#       runs side by side are given different slots by bitrate_link_all.sh
#   -T  how a trace drives the link: "relay" (the default; not with a queue
#       at the sender) releases each packet at the trace's own opportunities
#       in the user-space relay, behind a drop-tail queue of -q's size, the
#       router's htb left wide open; "htb" sets the htb's rate per 200 ms
#       window of the trace
#   -f  the fixed-rate sender's bitrate in kbit/s (default 6000, or for a
#       trace 80 % of its mean capacity over the run, each 100 ms of it
#       counted up to korvanta's largest bitrate)
#
# One identical link is built per sender, each from three network namespaces
# (sender, router, receiver) joined by veth pairs. With a router queue the
# router's egress towards the receiver, the sending direction, is shaped with
# htb (the queue of -q under it), so a full queue drops packets as a congested
# link does. With sender-bfifo the htb and its byte fifo sit on the sender
# namespace's own egress instead and the router forwards without a queue of
# its own: the full queue then holds the sender back rather than dropping at
# a router. What the fifo holds counts against the sending socket's own
# buffer, so the queue cannot grow past that: libsrt's default UDP send
# buffer stops it at about 65 kB (73 packets), whatever the fifo's limit.
# The rate follows the schedule, on every link at once. This kernel
# has no netem, so the base delay is added by a user-space relay on the
# receiving side (bench/bitrate_delay_relay.cpp). A trace is played by that
# relay by default: it holds the sending direction's packets in its own
# drop-tail queue and lets each go at the trace's opportunities, to the
# millisecond, where htb windows would smooth the trace's changes within a
# window and add htb's own bursts at each change (a flood through both
# shows the difference: -c flood). A listener
# (bench/bitrate_receiver.cpp) logs every 100 ms the received rate, its SRT
# loss and drop totals, the delivery latency and the RTT, and at the end the
# delivered media by origin time.
#
# Output in OUT, NAME being each controller and baseline: NAME.csv (and
# NAME_origin.csv), capacity.csv, offered.csv, queued.csv (what waits in
# each shaper's queue, kB; with the relay as the bottleneck, NAME_link.csv
# has what waits in its queue, its drops and what it let through), for a
# trace link.up (the opportunities as played, ms from the run's time zero)
# and for synth: synth.up (the trace generated), summary.txt (the table),
# setup.txt, bitrate_link.png and the senders' logs NAME.log. A korvanta
# built with -DKORVANTA_BITRATE_TRACE=ON also leaves NAME_trace.csv per
# controller, one line per controller step, with the run's time t_s in front.
# Nothing outside the namespaces it creates is touched; the namespaces, and
# with them the loss rules, are removed on every exit.
set -euo pipefail
HARNESS_NAME=bitrate_link.sh
# shellcheck source=bench/harness.sh
source "$(dirname "$0")/harness.sh"
harness_need_root

usage() { sed -n '3,58p' "$0" >&2; exit 2; }

CONTROLLERS=()
SCHEDULE="0:8 20:2 40:5"
DELAY_MS=40
QUEUE=pfifo:100
LOSS_PCT=0
ENCODER=x264
DURATION=60
OUT=""
BEFORE=""
KORVANTA=""
PATTERN=""
SLOT=""
BASELINE_KBPS=""
TRACE_LINK=""
LATENCY=2000
KEYFRAME_S=2
while getopts "c:s:d:q:L:e:t:o:B:k:p:n:f:T:l:K:" opt; do
  case $opt in
    c) IFS=, read -r -a listed <<< "$OPTARG"; CONTROLLERS+=("${listed[@]}") ;;
    s) SCHEDULE=$OPTARG ;;
    d) DELAY_MS=$OPTARG ;;
    q) QUEUE=$OPTARG ;;
    L) LOSS_PCT=$OPTARG ;;
    e) ENCODER=$OPTARG ;;
    t) DURATION=$OPTARG ;;
    o) OUT=$OPTARG ;;
    B) BEFORE=$OPTARG ;;
    k) KORVANTA=$OPTARG ;;
    p) PATTERN=$OPTARG ;;
    n) SLOT=$OPTARG ;;
    f) BASELINE_KBPS=$OPTARG ;;
    T) TRACE_LINK=$OPTARG ;;
    l) LATENCY=$OPTARG ;;
    K) KEYFRAME_S=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[ "${#CONTROLLERS[@]}" -gt 0 ] || CONTROLLERS=(buffer)

[[ $LATENCY =~ ^[0-9]+$ ]] && [ "$LATENCY" -ge 20 ] && [ "$LATENCY" -le 10000 ] ||
  { echo "bitrate_link.sh: -l takes 20 to 10000 ms" >&2; exit 2; }
[[ $KEYFRAME_S =~ ^([1-9]|10)$ ]] || { echo "bitrate_link.sh: -K takes 1 to 10 s" >&2; exit 2; }
MIN_BPS=500000
MAX_BPS=8000000
PORT=9001
# a recorded trace drives the link in windows of this length
TRACE_WINDOW_MS=200
# htb takes no rate of 0: an outage is this many kbit/s
TRACE_FLOOR_KBIT=10
# the senders connect before the run's time zero, on the trace's tail
TRACE_PREROLL_MS=4000
# the router's htb when the relay is the bottleneck
OPEN_MBIT=1000

declare -A seen=()
for c in "${CONTROLLERS[@]}"; do
  case $c in
    buffer|delivery) ;;
    flood) [ "${#CONTROLLERS[@]}" -eq 1 ] || { echo "bitrate_link.sh: flood runs alone" >&2; exit 2; } ;;
    *) echo "bitrate_link.sh: controller must be buffer, delivery or flood, not \"$c\"" >&2; exit 2 ;;
  esac
  [ -z "${seen[$c]:-}" ] || { echo "bitrate_link.sh: controller $c named twice" >&2; exit 2; }
  seen[$c]=1
done
# every sender, each on its own link; the fixed-rate one last
LINKS=("${CONTROLLERS[@]}" baseline)
FLOOD=0
if [ "${CONTROLLERS[0]}" = flood ]; then
  FLOOD=1
  LINKS=(flood)
fi

case $QUEUE in
  pfifo:[0-9]*|bfifo:[0-9]*|sender-bfifo:[0-9]*) ;;
  *) echo "bitrate_link.sh: queue must be pfifo:PACKETS, bfifo:BYTES or sender-bfifo:BYTES" >&2; exit 2 ;;
esac
QUEUE_KIND=${QUEUE%%:*}
QUEUE_LIMIT=${QUEUE##*:}
[[ $QUEUE_LIMIT =~ ^[0-9]+$ ]] || { echo "bitrate_link.sh: bad queue limit $QUEUE_LIMIT" >&2; exit 2; }
# the same queue in the relay, when it is the bottleneck
RELAY_QUEUE=packets:$QUEUE_LIMIT
[ "$QUEUE_KIND" = bfifo ] && RELAY_QUEUE=bytes:$QUEUE_LIMIT
[[ $DELAY_MS =~ ^[0-9]+$ ]] || { echo "bitrate_link.sh: delay must be whole ms" >&2; exit 2; }
[[ $DURATION =~ ^[0-9]+$ ]] || { echo "bitrate_link.sh: duration must be whole seconds" >&2; exit 2; }
[[ $LOSS_PCT =~ ^[0-9]+(\.[0-9])?$ ]] || { echo "bitrate_link.sh: loss must be a percentage like 1 or 0.5" >&2; exit 2; }
# nftables draws per mille
LOSS_PERMILLE=$(awk -v p="$LOSS_PCT" 'BEGIN { printf "%d", p * 10 + 0.5 }')
[ "$LOSS_PERMILLE" -le 1000 ] || { echo "bitrate_link.sh: loss over 100 %" >&2; exit 2; }
TAG=$$
SLOT=${SLOT:-$((TAG % 64))}
if ! [[ $SLOT =~ ^[0-9]+$ ]] || [ "$SLOT" -ge 64 ]; then
  echo "bitrate_link.sh: slot must be 0 to 63" >&2
  exit 2
fi

[ -z "$BASELINE_KBPS" ] || [[ $BASELINE_KBPS =~ ^[0-9]+$ ]] ||
  { echo "bitrate_link.sh: -f takes whole kbit/s" >&2; exit 2; }

# the schedule as "start_s:mbit" words, the random one drawn here; a trace's
# words are made from the file once the output directory exists
SCHEDULE_GIVEN=$SCHEDULE
TRACE_FILE=""
SYNTH=""
if [[ $SCHEDULE == synth:* ]]; then
  IFS=: read -r _ synth_seed synth_low synth_high synth_rest <<< "$SCHEDULE"
  [[ $synth_seed =~ ^[0-9]+$ && -z "$synth_rest" ]] ||
    { echo "bitrate_link.sh: synth:SEED[:MEAN_LOW:MEAN_HIGH], not $SCHEDULE" >&2; exit 2; }
  if [ -n "$synth_low$synth_high" ]; then
    [[ $synth_low =~ ^[0-9]+(\.[0-9]+)?$ && $synth_high =~ ^[0-9]+(\.[0-9]+)?$ ]] &&
      awk -v a="$synth_low" -v b="$synth_high" 'BEGIN { exit !(a > 0 && b >= a) }' ||
      { echo "bitrate_link.sh: synth means must be Mbit/s, low over 0 and high not under it" >&2; exit 2; }
  fi
  SYNTH=("$synth_seed" "$DURATION" ${synth_low:+"$synth_low" "$synth_high"})
  # written into the output directory once it exists
  SCHEDULE=trace:/dev/null
fi
if [[ $SCHEDULE == trace:* ]]; then
  IFS=: read -r _ TRACE_FILE TRACE_SCALE TRACE_START TRACE_END trace_rest <<< "$SCHEDULE"
  TRACE_SCALE=${TRACE_SCALE:-1}
  [ -z "$trace_rest" ] || { echo "bitrate_link.sh: trace:FILE[:SCALE[:START:END]], not $SCHEDULE" >&2; exit 2; }
  [ -n "$SYNTH" ] || [ -r "$TRACE_FILE" ] || { echo "bitrate_link.sh: cannot read trace $TRACE_FILE" >&2; exit 2; }
  [[ $TRACE_SCALE =~ ^[0-9]+(\.[0-9]+)?$ ]] && awk -v s="$TRACE_SCALE" 'BEGIN { exit !(s > 0) }' ||
    { echo "bitrate_link.sh: trace scale must be a number over 0, not $TRACE_SCALE" >&2; exit 2; }
  if [ -n "$TRACE_START$TRACE_END" ]; then
    [[ $TRACE_START =~ ^[0-9]+(\.[0-9]+)?$ && $TRACE_END =~ ^[0-9]+(\.[0-9]+)?$ ]] &&
      awk -v a="$TRACE_START" -v b="$TRACE_END" 'BEGIN { exit !(b > a) }' ||
      { echo "bitrate_link.sh: trace piece START:END must be seconds with END after START" >&2; exit 2; }
  fi
  SCHEDULE=0:1
  if [ -z "$TRACE_LINK" ]; then
    TRACE_LINK=relay
    [ "$QUEUE_KIND" = sender-bfifo ] && TRACE_LINK=htb
  fi
  case $TRACE_LINK in
    relay) [ "$QUEUE_KIND" != sender-bfifo ] ||
      { echo "bitrate_link.sh: -T relay shapes at the receiving side, not with a queue at the sender" >&2; exit 2; } ;;
    htb) ;;
    *) echo "bitrate_link.sh: -T takes relay or htb" >&2; exit 2 ;;
  esac
elif [[ $SCHEDULE == random:* ]]; then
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

HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "${1:-$HERE/../build}" && pwd)
OUT=${OUT:-$BUILD/bench/bitrate-link-$(date +%Y%m%d-%H%M%S)}
KORVANTA=${KORVANTA:-$BUILD/korvanta}
RECEIVER=$BUILD/bench/bitrate_receiver
RELAY=$BUILD/bench/bitrate_delay_relay
FLOODER=$BUILD/bench/udp_flood
needed=("$KORVANTA" "$RECEIVER" "$RELAY")
[ "$FLOOD" = 1 ] && needed=("$FLOODER" "$RELAY")
harness_need_tools "${needed[@]}" gst-launch-1.0

mkdir -p "$OUT"

if [ -n "$SYNTH" ]; then
  [ -x "$BUILD/bench/cellular_trace" ] || { echo "bitrate_link.sh: $BUILD/bench/cellular_trace is not built" >&2; exit 1; }
  "$BUILD/bench/cellular_trace" "${SYNTH[@]}" > "$OUT/synth.up"
  TRACE_FILE=$OUT/synth.up
fi
if [ -n "$TRACE_FILE" ]; then
  # the relay follows the trace itself, and its windows are the receiver's 100 ms
  window=$TRACE_WINDOW_MS
  [ "$TRACE_LINK" = relay ] && window=100
  { read -r SCHEDULE; read -r FLOOD_MBIT; read -r trace_kbps; } < <(
    bash "$HERE/bitrate_link_trace.sh" "$TRACE_FILE" "$TRACE_SCALE" "${TRACE_START:-0}" "${TRACE_END:--1}" \
      "$TRACE_PREROLL_MS" "$DURATION" "$window" "$TRACE_FLOOR_KBIT" "$MAX_BPS" "$OUT/link.up" ||
      echo fail)
  [ "$SCHEDULE" != fail ] && [ -n "$trace_kbps" ] || exit 1
  read -r -a PHASES <<< "$SCHEDULE"
  BASELINE_KBPS=${BASELINE_KBPS:-$trace_kbps}
fi
BASELINE_KBPS=${BASELINE_KBPS:-6000}
if [ "$FLOOD" = 1 ] && [ -z "$TRACE_FILE" ]; then
  echo "bitrate_link.sh: flood measures a trace: give -s trace: or synth:" >&2
  exit 2
fi

case $ENCODER in
  x264)
    X264="tune=zerolatency speed-preset=ultrafast key-int-max=$((30 * KEYFRAME_S))"
    ENC_ADAPTIVE="x264enc name=venc_kbps $X264"
    ENC_FIXED="x264enc bitrate=$BASELINE_KBPS $X264"
    ENC_ELEMENT=x264enc
    ;;
  openh264)
    # from 1 to 6 Mbit/s this picture comes out within 3-10 % of the
    # target (0.8 Mbit/s at 0.5); key frames every 2 s as x264's. Frame
    # skipping would hold the rate on noise, but stops the output for over a
    # second at the lowest rates, which korvanta rightly takes for a stall.
    OPENH264="rate-control=bitrate complexity=low gop-size=$((30 * KEYFRAME_S))"
    ENC_ADAPTIVE="openh264enc name=venc_bps $OPENH264"
    ENC_FIXED="openh264enc bitrate=$((BASELINE_KBPS * 1000)) $OPENH264"
    ENC_ELEMENT=openh264enc
    ;;
  *) echo "bitrate_link.sh: encoder must be x264 or openh264" >&2; exit 2 ;;
esac
if [ -z "$PATTERN" ]; then
  PATTERN=snow
  [ "$ENCODER" = openh264 ] && PATTERN="zone-plate kt=1 kt2=5 kx2=30 ky2=30"
fi
[[ $PATTERN =~ ^[a-z0-9-]+(\ [a-z0-9-]+=[a-z0-9.-]+)*$ ]] || { echo "bitrate_link.sh: bad pattern $PATTERN" >&2; exit 2; }
VIDEO="videotestsrc is-live=true pattern=$PATTERN ! video/x-raw,width=640,height=360,framerate=30/1"
for element in "$ENC_ELEMENT" mpegtsmux srtsink; do
  gst-inspect-1.0 --exists "$element" || { echo "bitrate_link.sh: GStreamer element $element missing" >&2; exit 1; }
done

if [ "$LOSS_PERMILLE" -gt 0 ] && ! command -v nft >/dev/null; then
  echo "bitrate_link.sh: installing nftables for the loss rule"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q nftables >/dev/null ||
    { echo "bitrate_link.sh: could not install nftables" >&2; exit 1; }
fi


# Namespace and device names carry the pid, so no two runs share one. The
# addresses exist only inside the run's own namespaces; still, each run's
# slot gives it its own block of four /30 pairs (one per link), and
# bitrate_link_all.sh gives runs side by side different slots.
# The harness ends the run's processes and then removes its namespaces, and
# with them the loss rules, on every exit; a signal ends the run after that
# (the schedule would go on otherwise).
OCTET=$((SLOT * 4))

ns_of() { echo "kvb$TAG-$1-$2"; } # LINK s|m|r
# the device the shaper sits on, and its namespace
shaped_ns() { if [ "$QUEUE_KIND" = sender-bfifo ]; then ns_of "$1" s; else ns_of "$1" m; fi; }
shaped_dev() { if [ "$QUEUE_KIND" = sender-bfifo ]; then echo "kv$TAG${2}s"; else echo "kv$TAG${2}mr"; fi; }
receiver_addr() { echo "10.78.$((OCTET + $1)).2"; } # INDEX

# link_up NAME INDEX: sender NAME-s, router NAME-m, receiver NAME-r, the
# shaper on the router's egress towards the receiver or on the sender's egress
link_up() {
  local name=$1 idx=$2
  local s m r
  s=$(ns_of "$name" s); m=$(ns_of "$name" m); r=$(ns_of "$name" r)
  local a="10.77.$((OCTET + idx))" b="10.78.$((OCTET + idx))"
  for ns in "$s" "$m" "$r"; do
    ip netns add "$ns"
    harness_on_exit ip netns del "$ns"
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
  local sns sdev first=${PHASES[0]##*:}
  [ "$TRACE_LINK" = relay ] && first=$OPEN_MBIT
  sns=$(shaped_ns "$name"); sdev=$(shaped_dev "$name" "$idx")
  tc -n "$sns" qdisc add dev "$sdev" root handle 1: htb default 10
  tc -n "$sns" class add dev "$sdev" parent 1: classid 1:10 htb rate "${first}mbit" ceil "${first}mbit"
  local kind=${QUEUE_KIND#sender-}
  tc -n "$sns" qdisc add dev "$sdev" parent 1:10 handle 10: "$kind" limit "$QUEUE_LIMIT"
  if [ "$LOSS_PERMILLE" -gt 0 ]; then
    # what the sender sends towards the receiver (SRT data, retransmissions
    # and its own control packets), never the answers coming back
    ip netns exec "$s" nft -f - <<NFT
table inet kvb_loss {
  chain out {
    type filter hook output priority filter; policy accept;
    ip daddr $b.2 udp dport $PORT numgen random mod 1000 < $LOSS_PERMILLE counter drop
  }
}
NFT
  fi
}

set_capacity() {
  local mbit=$1 idx=0 name
  # the relay follows the trace by itself
  [ "$TRACE_LINK" = relay ] && return 0
  # a trace counts IP packets, htb Ethernet frames: 14 bytes more in each 1500
  [ -n "$TRACE_FILE" ] && mbit=$(awk -v m="$mbit" 'BEGIN { printf "%.4f", m * 1514 / 1500 }')
  for name in "${LINKS[@]}"; do
    tc -n "$(shaped_ns "$name")" class change dev "$(shaped_dev "$name" "$idx")" parent 1: classid 1:10 \
      htb rate "${mbit}mbit" ceil "${mbit}mbit"
    idx=$((idx + 1))
  done
}

for idx in "${!LINKS[@]}"; do
  link_up "${LINKS[$idx]}" "$idx"
done

printf '%s\n' "$VIDEO ! $ENC_ADAPTIVE ! mpegtsmux alignment=7 ! appsink name=appsink sync=false" > "$OUT/pipeline.txt"
printf '%s\n%s\n' "$MIN_BPS" "$MAX_BPS" > "$OUT/bitrate.txt"

# the run's time zero, shared by the listeners' logs and the capacity script
T0=$(( $(now_ms) + 3000 ))
receivers=()
for idx in "${!LINKS[@]}"; do
  name=${LINKS[$idx]}
  r=$(ns_of "$name" r)
  listen=$PORT
  [ "$DELAY_MS" -gt 0 ] || [ "$TRACE_LINK" = relay ] && listen=9000
  if [ "$FLOOD" = 1 ]; then
    ip netns exec "$r" "$FLOODER" sink "$listen" "$DURATION" "$T0" "$OUT/flood.csv" &
  else
    ip netns exec "$r" "$RECEIVER" "$listen" "$OUT/$name.csv" "$DURATION" "$T0" "$LATENCY" "$OUT/${name}_origin.csv" &
  fi
  harness_own $!
  receivers+=($!)
  if [ "$listen" = 9000 ]; then
    shaping=()
    [ "$TRACE_LINK" = relay ] &&
      shaping=("$OUT/link.up" "$T0" "$RELAY_QUEUE" "$OUT/${name}_link.csv")
    ip netns exec "$r" "$RELAY" "$(receiver_addr "$idx")" "$PORT" 127.0.0.1 9000 "$DELAY_MS" $((DURATION + 10)) \
      "${shaping[@]}" &
    harness_own $!
  fi
done
sleep 0.5

senders=()
if [ "$FLOOD" = 1 ]; then
  ip netns exec "$(ns_of flood s)" "$FLOODER" send "$(receiver_addr 0)" "$PORT" "$FLOOD_MBIT" $((DURATION + 3)) \
    > "$OUT/flood.log" 2>&1 &
  harness_own $!
  senders+=($!)
  CONTROLLERS=()
fi
for idx in "${!CONTROLLERS[@]}"; do
  name=${CONTROLLERS[$idx]}
  # the buffer controller is korvanta's default: no -a, so that a korvanta
  # from before the option can be compared with -k
  choice=()
  [ "$name" = buffer ] || choice=(-a "$name")
  ip netns exec "$(ns_of "$name" s)" "$KORVANTA" "$OUT/pipeline.txt" "$(receiver_addr "$idx")" "$PORT" \
    -b "$OUT/bitrate.txt" -l "$LATENCY" "${choice[@]}" > "$OUT/$name.log" 2>&1 &
  harness_own $!
  senders+=($!)
done
# The same pacing as korvanta's connection (input rate + 20 %), so that the
# senders differ only in what the encoder is told.
base_idx=${#CONTROLLERS[@]}
if [ "$FLOOD" = 0 ]; then
  # shellcheck disable=SC2086
  ip netns exec "$(ns_of baseline s)" gst-launch-1.0 -q $VIDEO ! $ENC_FIXED \
    ! mpegtsmux alignment=7 \
    ! srtsink "uri=srt://$(receiver_addr "$base_idx"):$PORT?mode=caller&latency=$LATENCY&maxbw=0&oheadbw=20" \
    > "$OUT/baseline.log" 2>&1 &
  harness_own $!
  senders+=($!)
fi

# What each sender offers to its link, every 100 ms: what the shaper sent,
# what it dropped and what waits in its queue, from tc's counters. Unlike the
# received rate this is not capped by the capacity. Beside it, in
# queued.csv, what waits in the shaper's queue.
offered_sampler() {
  local t prev_t=0 idx name header="t_s" queued
  local -a prev=() cur=() counts
  for name in "${LINKS[@]}"; do header+=",${name}_mbps"; done
  echo "$header" > "$OUT/offered.csv"
  echo "${header//_mbps/_kbytes}" > "$OUT/queued.csv"
  while [ "$(now_ms)" -lt $((T0 + DURATION * 1000)) ]; do
    t=$(( $(now_ms) - T0 ))
    queued=""
    for idx in "${!LINKS[@]}"; do
      read -r -a counts <<< "$(qdisc_counts "$(shaped_ns "${LINKS[$idx]}")" "$(shaped_dev "${LINKS[$idx]}" "$idx")")"
      cur[idx]=${counts[0]}
      queued+=",${counts[1]}"
    done
    [ "$t" -ge 0 ] && printf '%d.%d%s\n' $((t / 1000)) $((t % 1000 / 100)) "$queued" >> "$OUT/queued.csv"
    if [ "${#prev[@]}" -gt 0 ] && [ "$t" -ge 0 ] && [ "$t" -gt "$prev_t" ]; then
      awk -v t="$t" -v dt="$((t - prev_t))" -v cur="${cur[*]}" -v prev="${prev[*]}" 'BEGIN {
        n = split(cur, c, " "); split(prev, p, " "); line = sprintf("%.1f", t / 1000)
        for (i = 1; i <= n; i++) line = line sprintf(",%.3f", (c[i] - p[i]) * 8 / dt / 1000)
        print line }' >> "$OUT/offered.csv"
    fi
    prev=("${cur[@]}"); prev_t=$t
    sleep 0.1
  done
}
# of the fifo: bytes sent + bytes dropped (at the mean packet size) + bytes
# queued, and the kB queued
qdisc_counts() {
  tc -s -n "$1" qdisc show dev "$2" parent 1:10 | awk '
    / Sent / { sent = $2; pkts = $4; sub(/,/, "", $7); dropped = $7 }
    / backlog / {
      b = $2; sub(/b$/, "", b)
      if (b ~ /K$/) { sub(/K$/, "", b); b *= 1000 } else if (b ~ /M$/) { sub(/M$/, "", b); b *= 1000000 }
      backlog = b
    }
    END { size = pkts > 0 ? sent / pkts : 1316; printf "%.0f %.1f\n", sent + dropped * size + backlog, backlog / 1000 }'
}

echo "t_s,capacity_mbps" > "$OUT/capacity.csv"
offered_sampler &
harness_own $!
checked=0
for phase in "${PHASES[@]}"; do
  start=${phase%%:*}
  mbit=${phase##*:}
  sleep_until $((T0 + $(awk -v s="$start" 'BEGIN { printf "%d", s * 1000 }')))
  set_capacity "$mbit"
  echo "$start,$mbit" >> "$OUT/capacity.csv"
  echo "t=${start}s capacity ${mbit} Mbit/s"
  # a sender that is already gone (a korvanta without -a, a missing
  # element) would leave a table of nothing: stop at once instead
  if [ "$checked" -eq 0 ]; then
    checked=1
    for idx in "${!senders[@]}"; do
      if ! kill -0 "${senders[$idx]}" 2>/dev/null; then
        echo "bitrate_link.sh: the ${LINKS[$idx]} sender ended at the start:" >&2
        tail -5 "$OUT/${LINKS[$idx]}.log" >&2
        exit 1
      fi
    done
  fi
done
echo "$DURATION,${PHASES[-1]##*:}" >> "$OUT/capacity.csv"
sleep_until $((T0 + DURATION * 1000 + 500))

kill -TERM "${senders[@]}" 2>/dev/null || true
wait "${receivers[@]}" 2>/dev/null || true

if [ "$FLOOD" = 1 ]; then
  printf 'flood %s Mbit/s\nschedule %s, link by %s\ndelay %s ms each way\nqueue %s\nduration %s s\n' \
    "$FLOOD_MBIT" "$SCHEDULE_GIVEN" "$TRACE_LINK" "$DELAY_MS" "$QUEUE" "$DURATION" > "$OUT/setup.txt"
  bash "$HERE/trace_fidelity.sh" "$OUT/link.up" "$OUT/flood.csv" "$DELAY_MS" "$DURATION" | tee "$OUT/summary.txt"
  echo "results in $OUT"
  exit 0
fi

for name in "${CONTROLLERS[@]}"; do
  if grep -q '^bitrate_trace,' "$OUT/$name.log"; then
    grep '^bitrate_trace,' "$OUT/$name.log" | cut -d, -f2- | awk -F, -v t0="$T0" -v OFS=, '
      NR == 1 { print "t_s", $0; next }
      { printf "%.3f,%s\n", ($1 - t0) / 1000, $0 }' > "$OUT/${name}_trace.csv"
    grep -v '^bitrate_trace,' "$OUT/$name.log" > "$OUT/$name.log.tmp" && mv "$OUT/$name.log.tmp" "$OUT/$name.log"
  fi
done
printf 'controllers %s\nschedule %s\ndelay %s ms each way\nqueue %s\nloss %s %%\nencoder %s\nduration %s s\npattern %s\nfixed rate %s kbit/s\nlatency %s ms\nkeyframes every %s s\n' \
  "${CONTROLLERS[*]}" "$([ -n "$TRACE_FILE" ] && echo "$SCHEDULE_GIVEN, link by ${TRACE_LINK}" || echo "${PHASES[*]}")" "$DELAY_MS" "$QUEUE" "$LOSS_PCT" "$ENCODER" "$DURATION" "$PATTERN" "$BASELINE_KBPS" "$LATENCY" "$KEYFRAME_S" > "$OUT/setup.txt"

TRACE=0
[ -n "$TRACE_FILE" ] && TRACE=1
CONTROLLERS="${CONTROLLERS[*]}" DELAY_MS=$DELAY_MS BASELINE_KBPS=$BASELINE_KBPS BEFORE=$BEFORE TRACE=$TRACE \
  MAX_MBIT=$(awk -v b="$MAX_BPS" 'BEGIN { print b / 1e6 }') \
  bash "$HERE/bitrate_link_report.sh" "$OUT" "${PHASES[*]}" "$DURATION" "$LATENCY" | tee "$OUT/summary.txt"
echo "results in $OUT"

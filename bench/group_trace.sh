#!/usr/bin/env bash
# Two recorded traces at once, one per link: korvanta's socket group in broadcast and in backup under -a delivery, against korvanta over each link alone; a table and a plot.
#
#   sudo taskset -c 11-12 bash bench/group_trace.sh [-T TRACES_DIR] [-t SECONDS] [-x PAIR_IDS]
#                                                    [-j JOBS] [-l LATENCY_MS] [-n FIRST_SLOT]
#                                                    [-o DIR] [-r] [BUILD_DIR]
#
#   BUILD_DIR  a tree configured with -DKORVANTA_BONDING=ON (default
#       build-bonding beside this directory): its korvanta speaks groups, and
#       its bench/group_receiver listens for them
#   -T  the directory of TMobile-LTE-short.up and ATT-LTE-driving.up (default
#       shared/traces beside the checkout, or beside its directory of
#       worktrees); read there, never copied
#   -t  seconds of each run (default 120)
#   -x  only these pairs, comma-separated (the ids below)
#   -j  runs side by side, 1 or 2 (default 2)
#   -l  the SRT latency of every sender and receiver (default 2000 ms)
#   -n  the address slot of the first place; place i uses FIRST_SLOT + i (default 0)
#   -o  directory of the runs, group_trace.csv, group_trace.md and
#       group_trace.png (default BUILD_DIR/bench/group-trace-<time>)
#   -r  run nothing: the table and plot again from the runs in -o DIR
#   -f  every run at this fixed bitrate in kbit/s instead (the controller's
#       limits both at it): what the links and libsrt's group do by
#       themselves
#
# Every run has its own sender and receiver namespaces joined by two veth
# pairs, one per link. Each link's direction towards the receiver is
# released at its trace's opportunities by a user-space relay behind a
# 100-packet drop-tail queue (bench/bitrate_delay_relay.cpp, as
# bench/bitrate_link.sh plays a trace), with the pair's delay each way. Per
# pair four runs: broadcast over both links (-g broadcast), backup (-g
# backup, the first link weighing more), and a single socket over each link
# alone; all with -a delivery, 640x360 snow from x264, 500–8000 kbit/s. The
# listener (bench/group_receiver.cpp) bins what TSBPD hands out by its
# origin time and counts what never came in time by the gaps in the
# sequence numbers.
#
# Use: payload bytes played over Σ max(capacity A, capacity B), each 100 ms
# window up to 8 Mbit/s, from 1 s on; a link alone over the same sum. Late:
# payloads never played, in kB (1316 bytes each). The goal of broadcast:
# use ≥ 85 %, late ≤ 10 % of the better link's alone (the one of the higher
# use). Benchmarks run on cores of their own: give the script two of them
# with taskset, as above.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "group_trace.sh: needs root for network namespaces" >&2
  exit 1
fi

HERE=$(cd "$(dirname "$0")" && pwd)
TRACES=$HERE/../../shared/traces
[ -d "$TRACES" ] || TRACES=$HERE/../../../shared/traces
SECONDS_EACH=120
ONLY=""
JOBS=2
LATENCY=2000
FIRST_SLOT=0
DIR=""
REPORT_ONLY=0
FIXED_KBPS=""
while getopts "T:t:x:j:l:n:o:rf:" opt; do
  case $opt in
    T) TRACES=$OPTARG ;;
    t) SECONDS_EACH=$OPTARG ;;
    x) ONLY=$OPTARG ;;
    j) JOBS=$OPTARG ;;
    l) LATENCY=$OPTARG ;;
    n) FIRST_SLOT=$OPTARG ;;
    o) DIR=$OPTARG ;;
    r) REPORT_ONLY=1 ;;
    f) FIXED_KBPS=$OPTARG ;;
    *) sed -n '3,42p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[[ $JOBS =~ ^[12]$ ]] || { echo "group_trace.sh: -j takes 1 or 2" >&2; exit 2; }
[[ $SECONDS_EACH =~ ^[0-9]+$ ]] && [ "$SECONDS_EACH" -ge 20 ] || { echo "group_trace.sh: -t takes 20 s or more" >&2; exit 2; }
[[ $LATENCY =~ ^[0-9]+$ ]] && [ "$LATENCY" -ge 100 ] && [ "$LATENCY" -le 10000 ] ||
  { echo "group_trace.sh: -l takes 100 to 10000 ms" >&2; exit 2; }
[[ $FIRST_SLOT =~ ^[0-9]+$ ]] && [ $((FIRST_SLOT + JOBS)) -le 60 ] ||
  { echo "group_trace.sh: -n leaves the places past slot 59" >&2; exit 2; }
SHORT=$TRACES/TMobile-LTE-short.up
LONG=$TRACES/ATT-LTE-driving.up
for f in "$SHORT" "$LONG"; do
  [ -r "$f" ] || { echo "group_trace.sh: no trace $f (give -T)" >&2; exit 1; }
done

BUILD=$(cd "${1:-$HERE/../build-bonding}" && pwd)
KORVANTA=$BUILD/korvanta
RECEIVER=$BUILD/bench/group_receiver
RELAY=$BUILD/bench/bitrate_delay_relay
if [ "$REPORT_ONLY" = 0 ]; then
  for tool in "$KORVANTA" "$RECEIVER" "$RELAY"; do
    [ -x "$tool" ] || { echo "group_trace.sh: $tool is not built (a -DKORVANTA_BONDING=ON tree)" >&2; exit 1; }
  done
  for element in x264enc mpegtsmux; do
    gst-inspect-1.0 --exists "$element" || { echo "group_trace.sh: GStreamer element $element missing" >&2; exit 1; }
  done
fi
[ "$REPORT_ONLY" = 0 ] || [ -n "$DIR" ] || { echo "group_trace.sh: -r needs -o DIR" >&2; exit 2; }
DIR=${DIR:-$BUILD/bench/group-trace-$(date +%Y%m%d-%H%M%S)}
mkdir -p "$DIR"

MIN_BPS=500000
MAX_BPS=8000000
if [ -n "$FIXED_KBPS" ]; then
  [[ $FIXED_KBPS =~ ^[0-9]+$ ]] && [ "$FIXED_KBPS" -ge 500 ] && [ "$FIXED_KBPS" -le 8000 ] ||
    { echo "group_trace.sh: -f takes 500 to 8000 kbit/s" >&2; exit 2; }
  MIN_BPS=$((FIXED_KBPS * 1000))
  MAX_BPS=$MIN_BPS
fi
PORT=9001
LISTEN=9000
# the senders connect before the run's time zero, on the trace's tail
PREROLL_MS=4000
QUEUE=packets:100
PAYLOAD=1316

# id | link A: FILE:SCALE:START:END:ONE_WAY_MS | link B (END -1: the whole
# trace); as bench/delivery_group_sim's pairs, the fast and the slow ones
PAIRS=(
  "short-long|$SHORT:0.5:0:-1:40|$LONG:2.5:500:620:60"
  "short-short|$SHORT:0.5:0:-1:40|$SHORT:0.5:70:-1:30"
  "long-long|$LONG:2.5:240:360:40|$LONG:2.5:500:620:60"
  "slow-slow|$SHORT:0.25:0:-1:40|$LONG:2.5:240:360:60"
)
KINDS=(broadcast backup a b)

selected=()
for p in "${PAIRS[@]}"; do
  id=${p%%|*}
  if [ -z "$ONLY" ] || [[ ,$ONLY, == *,"$id",* ]]; then selected+=("$p"); fi
done
[ "${#selected[@]}" -gt 0 ] || { echo "group_trace.sh: no pair matches $ONLY" >&2; exit 2; }

# trace_run_file TRACE OUT_FILE: the opportunities of the whole run, ms from
# the run's time zero: the trace cut, scaled and repeated to cover it from
# the senders' connection to past the end, as bench/bitrate_link.sh plays one
trace_run_file() {
  local file scale from to
  IFS=: read -r file scale from to _ <<< "$1"
  awk -v scale="$scale" -v from="$from" -v to="$to" -v pre="$PREROLL_MS" -v span="$((SECONDS_EACH * 1000 + 15000))" '
    $1 ~ /^[0-9]+$/ {
      t = $1 + 0
      if (t < from * 1000 || (to >= 0 && t >= to * 1000)) next
      times[++n] = t - from * 1000
    }
    END {
      period = to >= 0 ? (to - from) * 1000 : times[n]
      if (n == 0 || period <= 0) { print "group_trace.sh: no opportunity in the trace (piece)" > "/dev/stderr"; exit 1 }
      credit = 0
      for (base = -period * int((pre + period - 1) / period); base < span; base += period)
        for (i = 1; i <= n && base + times[i] < span; i++) {
          if (base + times[i] < -pre) continue
          credit += scale
          for (; credit >= 1; credit -= 1) print base + times[i]
        }
    }' "$file" > "$2"
}

# run_one PAIR KIND SLOT: one run into DIR/PAIR/KIND.*; its own namespaces,
# removed on every exit
run_one() {
  local id trace_a trace_b kind=$2 slot=$3
  IFS='|' read -r id trace_a trace_b <<< "$1"
  local out=$DIR/$id tag="kg$$x$slot"
  # not local: the exit trap reads them after the function has returned
  s="$tag-s"
  r="$tag-r"
  pids=()
  local -a links=()
  case $kind in
    broadcast|backup) links=(0 1) ;;
    a) links=(0) ;;
    b) links=(1) ;;
  esac
  cleanup_run() {
    set +e
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
    sleep 1
    for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
    ip netns del "$s" 2>/dev/null
    ip netns del "$r" 2>/dev/null
  }
  trap cleanup_run EXIT
  trap 'cleanup_run; trap - EXIT; exit 1' INT TERM
  ip netns add "$s"
  ip netns add "$r"
  ip -n "$s" link set lo up
  ip -n "$r" link set lo up
  local i
  for i in 0 1; do
    local net="10.93.$((slot * 2 + i))"
    ip link add "$tag${i}s" type veth peer name "$tag${i}r"
    ip link set "$tag${i}s" netns "$s"
    ip link set "$tag${i}r" netns "$r"
    ip -n "$s" addr add "$net.1/30" dev "$tag${i}s"
    ip -n "$r" addr add "$net.2/30" dev "$tag${i}r"
    ip -n "$s" link set "$tag${i}s" up
    ip -n "$r" link set "$tag${i}r" up
  done
  local t0=$(( $(date +%s%3N) + 3000 ))
  ip netns exec "$r" "$RECEIVER" "$LISTEN" "$SECONDS_EACH" "$t0" "$LATENCY" "$out/$kind" &
  pids+=($!)
  local receiver=$!
  local trace_arg delay
  for i in "${links[@]}"; do
    trace_arg=$trace_a
    [ "$i" = 1 ] && trace_arg=$trace_b
    delay=${trace_arg##*:}
    ip netns exec "$r" "$RELAY" "10.93.$((slot * 2 + i)).2" "$PORT" 127.0.0.1 "$LISTEN" "$delay" $((SECONDS_EACH + 10)) \
      "$out/link$i.up" "$t0" "$QUEUE" "$out/${kind}_link$i.csv" &
    pids+=($!)
  done
  sleep 0.5
  local -a dest=()
  local a_net="10.93.$((slot * 2))" b_net="10.93.$((slot * 2 + 1))"
  case $kind in
    broadcast) dest=(-g broadcast -m "$a_net.2,$PORT,$a_net.1" -m "$b_net.2,$PORT,$b_net.1") ;;
    backup) dest=(-g backup -m "$a_net.2,$PORT,$a_net.1,10" -m "$b_net.2,$PORT,$b_net.1,5") ;;
    a) dest=("$a_net.2" "$PORT") ;;
    b) dest=("$b_net.2" "$PORT") ;;
  esac
  ip netns exec "$s" "$KORVANTA" "$DIR/pipeline.txt" "${dest[@]}" -b "$DIR/bitrate.txt" -l "$LATENCY" -a delivery > "$out/$kind.log" 2>&1 &
  pids+=($!)
  local sender=$!
  local left=$(( t0 + SECONDS_EACH * 1000 + 500 - $(date +%s%3N) ))
  sleep "$(printf '%d.%03d' $((left / 1000)) $((left % 1000)))" &
  wait $!
  kill -TERM "$sender" 2>/dev/null || true
  wait "$receiver" 2>/dev/null || true
  kill -0 "$sender" 2>/dev/null && sleep 2
  [ -s "$out/$kind.txt" ] || { echo "group_trace.sh: $id $kind left no figures; its log:" >&2; tail -5 "$out/$kind.log" >&2; }
}

if [ "$REPORT_ONLY" = 0 ]; then
  printf '%s\n' "videotestsrc is-live=true pattern=snow ! video/x-raw,width=640,height=360,framerate=30/1 ! x264enc name=venc_kbps tune=zerolatency speed-preset=ultrafast key-int-max=60 ! mpegtsmux alignment=7 ! appsink name=appsink sync=false" > "$DIR/pipeline.txt"
  printf '%s\n%s\n' "$MIN_BPS" "$MAX_BPS" > "$DIR/bitrate.txt"
  jobs_list=()
  for p in "${selected[@]}"; do
    IFS='|' read -r id trace_a trace_b <<< "$p"
    mkdir -p "$DIR/$id"
    trace_run_file "$trace_a" "$DIR/$id/link0.up"
    trace_run_file "$trace_b" "$DIR/$id/link1.up"
    for k in "${KINDS[@]}"; do jobs_list+=("$p#$k"); done
  done
  children=()
  trap 'for c in "${children[@]}"; do kill -TERM "$c" 2>/dev/null; done; wait; exit 1' INT TERM
  n=0
  for job in "${jobs_list[@]}"; do
    slot=$((FIRST_SLOT + n % JOBS))
    # the oldest run holds this slot: the next one waits for it
    if [ "${#children[@]}" -ge "$JOBS" ]; then
      wait "${children[0]}" || true
      children=("${children[@]:1}")
    fi
    echo "group_trace.sh: ${job%%|*} ${job##*#} (slot $slot)"
    # bounded: a run that hangs is ended with its namespaces
    ( exec timeout -k 20 $((SECONDS_EACH + 60)) bash -c "set -euo pipefail; $(declare -f run_one trace_run_file); $(declare -p DIR KORVANTA RECEIVER RELAY LISTEN PORT LATENCY SECONDS_EACH QUEUE); run_one \"\$@\"" _ "${job%#*}" "${job##*#}" "$slot" ) &
    children+=($!)
    n=$((n + 1))
  done
  wait
fi

# The table: per pair the capacity Σ max(A, B) and each run's use and late kB.
CSV=$DIR/group_trace.csv
echo "pair,best_mbit,use_broadcast,use_backup,use_a,use_b,late_kb_broadcast,late_kb_backup,late_kb_a,late_kb_b,goal_use,goal_late" > "$CSV"
for p in "${selected[@]}"; do
  id=${p%%|*}
  out=$DIR/$id
  awk -F, -v secs="$SECONDS_EACH" -v max="$MAX_BPS" -v payload="$PAYLOAD" -v id="$id" -v out="$out" '
    FILENAME ~ /link0.up$/ { if ($1 >= 0 && $1 < secs * 1000) ca[int($1 / 100)] += 1500; next }
    FILENAME ~ /link1.up$/ { if ($1 >= 0 && $1 < secs * 1000) cb[int($1 / 100)] += 1500; next }
    FNR == 1 { next }
    {
      kind = FILENAME; sub(/.*\//, "", kind); sub(/\.csv$/, "", kind)
      k = int($1 * 10 + 0.5)
      if (k >= 10 && k < secs * 10) played[kind] += $2
      late[kind] += $3
    }
    END {
      cap = max / 8 / 10
      for (k = 10; k < secs * 10; k++) {
        m = ca[k] > cb[k] ? ca[k] : cb[k]
        best += m < cap ? m : cap
      }
      split("broadcast backup a b", kinds, " ")
      line = sprintf("%s,%.3f", id, best * 8 / (secs - 1) / 1e6)
      for (i = 1; i <= 4; i++) line = line sprintf(",%.4f", best > 0 ? played[kinds[i]] / best : 0)
      for (i = 1; i <= 4; i++) line = line sprintf(",%.1f", late[kinds[i]] * payload / 1000)
      better = played["a"] >= played["b"] ? "a" : "b"
      line = line sprintf(",%d,%d", best > 0 && played["broadcast"] / best >= 0.85, late["broadcast"] <= 0.1 * late[better])
      print line
    }' "$out/link0.up" "$out/link1.up" "$out"/broadcast.csv "$out"/backup.csv "$out"/a.csv "$out"/b.csv >> "$CSV"
done

MD=$DIR/group_trace.md
{
  echo "# Two traces at once over namespaced links"
  echo
  echo "\`bench/group_trace.sh -t $SECONDS_EACH -l $LATENCY\`, $(date -u +%Y-%m-%d), korvanta $(git -C "$HERE/.." rev-parse --short HEAD 2>/dev/null || echo '?'), -a delivery, 500–8000 kbit/s."
  echo "Use: payload bytes played over Σ max(capacity A, capacity B), each 100 ms up to 8 Mbit/s, from 1 s on. Late: payloads never played, kB."
  echo
  echo "| pair | mean best Mbit/s | use %: broadcast / backup / A / B | late kB: broadcast / backup / A / B | goal |"
  echo "|---|---|---|---|---|"
  tail -n +2 "$CSV" | awk -F, '{
    printf "| %s | %.2f | %.0f / %.0f / %.0f / %.0f | %.0f / %.0f / %.0f / %.0f | use %s, late %s |\n",
      $1, $2, $3 * 100, $4 * 100, $5 * 100, $6 * 100, $7, $8, $9, $10, $11 ? "met" : "missed", $12 ? "met" : "missed" }'
} > "$MD"
cat "$MD"

if command -v gnuplot >/dev/null; then
  gnuplot <<GNUPLOT
set terminal pngcairo size 1000,700 font ",10"
set output "$DIR/group_trace.png"
set datafile separator ","
set multiplot layout 2,1 title "Two traces at once: korvanta's group (-a delivery) against each link alone"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set key outside right
set ylabel "use, % of Σ max(A, B)"
set yrange [0:100]
plot "$CSV" every ::1 using (\$3*100):xtic(1) title "broadcast", '' every ::1 using (\$4*100) title "backup", \
     '' every ::1 using (\$5*100) title "link A alone", '' every ::1 using (\$6*100) title "link B alone"
set ylabel "late, kB"
set yrange [0:*]
plot "$CSV" every ::1 using 7:xtic(1) title "broadcast", '' every ::1 using 8 title "backup", \
     '' every ::1 using 9 title "link A alone", '' every ::1 using 10 title "link B alone"
unset multiplot
GNUPLOT
  echo "plot in $DIR/group_trace.png"
else
  echo "gnuplot not installed: no plot (apt-get install gnuplot-nox)"
fi
echo "results in $DIR"

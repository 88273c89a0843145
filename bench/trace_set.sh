#!/usr/bin/env bash
# The trace set: korvanta's controllers beside the fixed-rate sender on recorded and synthetic cellular uplinks, one table and plot.
#
#   sudo bash bench/trace_set.sh [-T TRACES_DIR] [-c CONTROLLERS] [-j JOBS] [-n FIRST_SLOT]
#                                [-t SECONDS] [-o DIR] [-k KORVANTA] [-x RUN_IDS] [BUILD_DIR]
#
#   -T  the directory of the recorded traces TMobile-LTE-short.up and
#       ATT-LTE-driving.up (default shared/traces beside the checkout, or
#       beside the directory of worktrees it is in); they are read there,
#       never copied
#   -c  the controllers of every run (default buffer,delivery)
#   -j  runs side by side, 1 to 4 (default 4)
#   -n  the address slot of the first place; place i uses FIRST_SLOT + i
#       (default 0)
#   -t  seconds of each run (default 120)
#   -o  directory of the runs, the table trace_set.md and the plot
#       trace_set.png (default BUILD_DIR/bench/trace-set-<time>)
#   -k  the korvanta binary, passed to every run
#   -x  only the runs with these ids, comma-separated (see RUNS below)
#   -r  run nothing: the table and plot again from the runs already in -o DIR
#
# Every run is 40 ms each way with a router queue of 100 packets, the link
# released at the trace's opportunities by the relay, and the fixed-rate
# sender at 80 % of the run's mean capacity up to 8 Mbit/s. The set: the short recorded LTE
# trace at x0.5 and x1, two pieces of the long recorded one, three synthetic
# seeds (bench/cellular_trace.cpp, means drifting between 1.5 and 6 Mbit/s),
# the short trace with 1 % and 3 % random loss and with a router queue of 20
# packets; a sweep of the latency (500, 1000, 2000 and 4000 ms) and of the
# keyframe interval (1, 2 and 4 s) on the long trace's piece with fades, each
# with its own table and plot; and two floods against the short trace, one
# through the relay and one through htb windows, for how faithfully each
# link follows it while the other runs load the machine. 15 runs of SECONDS
# and 2 of 60 s: 9 minutes with 4 side by side.
# Each run is bounded by a timeout and has its own namespaces and slot.
set -euo pipefail
HARNESS_NAME=trace_set.sh
# shellcheck source=bench/harness.sh
source "$(dirname "$0")/harness.sh"
harness_need_root

COMMAND_LINE="$*"
HERE=$(cd "$(dirname "$0")" && pwd)
TRACES=$HERE/../../shared/traces
[ -d "$TRACES" ] || TRACES=$HERE/../../../shared/traces
CONTROLLERS=buffer,delivery
JOBS=4
FIRST_SLOT=0
SECONDS_EACH=120
DIR=""
KORVANTA=""
ONLY=""
REPORT_ONLY=0
while getopts "T:c:j:n:t:o:k:x:r" opt; do
  case $opt in
    T) TRACES=$OPTARG ;;
    c) CONTROLLERS=$OPTARG ;;
    j) JOBS=$OPTARG ;;
    n) FIRST_SLOT=$OPTARG ;;
    t) SECONDS_EACH=$OPTARG ;;
    o) DIR=$OPTARG ;;
    k) KORVANTA=$OPTARG ;;
    x) ONLY=$OPTARG ;;
    r) REPORT_ONLY=1 ;;
    *) sed -n '3,21p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[[ $JOBS =~ ^[1-4]$ ]] || { echo "trace_set.sh: -j takes 1 to 4" >&2; exit 2; }
[[ $FIRST_SLOT =~ ^[0-9]+$ ]] && [ $((FIRST_SLOT + JOBS)) -le 64 ] ||
  { echo "trace_set.sh: -n leaves the places past slot 63" >&2; exit 2; }
[[ $SECONDS_EACH =~ ^[0-9]+$ ]] && [ "$SECONDS_EACH" -ge 20 ] || { echo "trace_set.sh: -t takes 20 s or more" >&2; exit 2; }
SHORT=$TRACES/TMobile-LTE-short.up
LONG=$TRACES/ATT-LTE-driving.up
for f in "$SHORT" "$LONG"; do
  [ -r "$f" ] || { echo "trace_set.sh: no trace $f (give -T)" >&2; exit 1; }
done
SHORT=$(cd "$(dirname "$SHORT")" && pwd)/$(basename "$SHORT")
LONG=$(cd "$(dirname "$LONG")" && pwd)/$(basename "$LONG")

BUILD=$(cd "${1:-$HERE/../build}" && pwd)
[ "$REPORT_ONLY" = 0 ] || [ -n "$DIR" ] || { echo "trace_set.sh: -r needs -o DIR" >&2; exit 2; }
DIR=${DIR:-$BUILD/bench/trace-set-$(date +%Y%m%d-%H%M%S)}
mkdir -p "$DIR"

# id | label | bitrate_link.sh options (a schedule holds no spaces)
# the floods first, so that they measure the link while the others load the machine
RUNS=(
  "flood-relay|flood, short trace ×1, relay|-c flood -T relay -s trace:$SHORT -t 60"
  "flood-htb|flood, short trace ×1, htb windows|-c flood -T htb -s trace:$SHORT -t 60"
  "short-x0.5|short LTE trace ×0.5|-s trace:$SHORT:0.5 -t $SECONDS_EACH"
  "short-x1|short LTE trace ×1|-s trace:$SHORT -t $SECONDS_EACH"
  "long-240|long trace 240–360 s ×1|-s trace:$LONG:1:240:360 -t $SECONDS_EACH"
  "long-500|long trace 500–620 s ×2.5|-s trace:$LONG:2.5:500:620 -t $SECONDS_EACH"
  "synth-1|synthetic, seed 1|-s synth:1 -t $SECONDS_EACH"
  "synth-2|synthetic, seed 2|-s synth:2 -t $SECONDS_EACH"
  "synth-3|synthetic, seed 3|-s synth:3 -t $SECONDS_EACH"
  "short-x1-loss|short LTE trace ×1, 1 % loss|-s trace:$SHORT -t $SECONDS_EACH -L 1"
  "short-x1-loss3|short LTE trace ×1, 3 % loss|-s trace:$SHORT -t $SECONDS_EACH -L 3"
  "short-x1-q20|short LTE trace ×1, 20-packet queue|-s trace:$SHORT -t $SECONDS_EACH -q pfifo:20"
  # the sweeps, on the long trace's piece with fades; its -l 2000, 2 s keyframes run is long-500
  "lat-500|long 500–620 s ×2.5, -l 500|-s trace:$LONG:2.5:500:620 -t $SECONDS_EACH -l 500"
  "lat-1000|long 500–620 s ×2.5, -l 1000|-s trace:$LONG:2.5:500:620 -t $SECONDS_EACH -l 1000"
  "lat-4000|long 500–620 s ×2.5, -l 4000|-s trace:$LONG:2.5:500:620 -t $SECONDS_EACH -l 4000"
  "kf-1|long 500–620 s ×2.5, keyframes every 1 s|-s trace:$LONG:2.5:500:620 -t $SECONDS_EACH -K 1"
  "kf-4|long 500–620 s ×2.5, keyframes every 4 s|-s trace:$LONG:2.5:500:620 -t $SECONDS_EACH -K 4"
)
# the sweeps' points: id:value, the run at the default in place of its point
LATENCY_SWEEP=(lat-500:500 lat-1000:1000 long-500:2000 lat-4000:4000)
KEYFRAME_SWEEP=(kf-1:1 long-500:2 kf-4:4)

selected=()
for run in "${RUNS[@]}"; do
  id=${run%%|*}
  if [ -z "$ONLY" ] || [[ ,$ONLY, == *,"$id",* ]]; then selected+=("$run"); fi
done
[ "${#selected[@]}" -gt 0 ] || { echo "trace_set.sh: no run matches $ONLY" >&2; exit 2; }

# run_one RUN SLOT: one bitrate_link.sh run into DIR/ID, its console in DIR/ID.out
run_one() {
  local id label opts
  IFS='|' read -r id label opts <<< "$1"
  local -a args extra=(-d 40 -n "$2" -o "$DIR/$id")
  read -r -a args <<< "$opts"
  [[ " $opts " == *" -c flood "* ]] || extra+=(-c "$CONTROLLERS")
  [ -n "$KORVANTA" ] && extra+=(-k "$KORVANTA")
  # exec, so that the driver's signal reaches timeout, which hands it to the run
  exec timeout -k 20 $(($(run_seconds "$opts") + 90)) bash "$HERE/bitrate_link.sh" "${args[@]}" "${extra[@]}" "$BUILD" \
    > "$DIR/$id.out" 2>&1
}

if [ "$REPORT_ONLY" = 1 ]; then
  for run in "${selected[@]}"; do
    id=${run%%|*}
    [ -f "$DIR/$id/summary.txt" ] && place_status[$id]=0
  done
else
  run_in_places "$JOBS" "$FIRST_SLOT" run_one "${selected[@]}"
fi
elapsed=$places_elapsed

commit=$(harness_commit "$HERE/..")
binary=${KORVANTA:-$BUILD/korvanta}
version=$("$binary" -v 2>/dev/null | head -1 || true)
IFS=, read -r -a NAMES <<< "$CONTROLLERS"
table=$DIR/trace_set.md
data=$DIR/trace_set.dat
failed=0
join() { local IFS=/; echo "$*"; }
# field FILE NAME WORD: the word after WORD in NAME's whole-run line
field() {
  awk -v name="$2" -v word="$3" '$1 == name && / whole run: / {
    for (i = 1; i < NF; i++) if ($i == word) { v = $(i + 1); gsub(/[(),;%]/, "", v); print v; exit } }' "$1"
}
{
  echo "# The trace set"
  echo
  echo "Made by \`sudo bash bench/trace_set.sh $COMMAND_LINE\` on $(date -u +%Y-%m-%d), the checkout at $commit,"
  echo "korvanta ${version:-?}; ${#selected[@]} runs, $JOBS side by side, $elapsed s. 40 ms each way, a queue of"
  echo "100 packets, the link released at the trace's opportunities. Use: received bytes over the capacity up to"
  echo "8 Mbit/s, from 1 s on. Late: packets and MB the receiver dropped as too late (libsrt's byte count)."
  echo "Worst 10 s: the lowest use over 10 s in which every 1 s of capacity is at least 2 Mbit/s."
  echo "Each cell: $(IFS=/; echo "${NAMES[*]}") / fixed rate."
  echo
  echo "| run | mean Mbit/s (up to 8) | fixed kbit/s | use % | late packets | late MB | worst 10 s % |"
  echo "|---|---|---|---|---|---|---|"
} > "$table"
: > "$data"
fidelity=()
for run in "${selected[@]}"; do
  IFS='|' read -r id label opts <<< "$run"
  summary=$DIR/$id/summary.txt
  if [ "${place_status[$id]:-1}" -ne 0 ] || [ ! -f "$summary" ]; then
    echo "| $label | failed (status ${place_status[$id]:-none}): see $id.out | | | | | |" >> "$table"
    failed=$((failed + 1))
    continue
  fi
  if [[ $id == flood-* ]]; then
    fidelity+=("$id|$label")
    continue
  fi
  # "Capacity: a trace in N windows, mean M Mbit/s (C up to 8 Mbit/s), end ..."
  mean=$(awk '/^Capacity: / { for (i = 1; i < NF; i++) if ($i == "mean") { c = $(i + 3); sub(/^\(/, "", c); print $(i + 1) " (" c ")"; exit } }' "$summary")
  uses=() lates=() mbs=() worsts=()
  for name in "${NAMES[@]}" baseline; do
    uses+=("$(field "$summary" "$name" use)")
    lates+=("$(field "$summary" "$name" dropped)")
    bytes=$(awk -v name="$name" '$1 == name && / whole run: / { if (match($0, /\(([0-9]+|-) bytes\)/)) print substr($0, RSTART + 1, RLENGTH - 8) }' "$summary")
    mbs+=("$(awk -v b="$bytes" 'BEGIN { if (b == "-" || b == "") print "-"; else printf "%.2f", b / 1e6 }')")
    w=$(awk -v name="$name" '$1 == name && / whole run: / { if (match($0, /: [0-9]+% from/)) print substr($0, RSTART + 2, RLENGTH - 8); else print "–" }' "$summary")
    worsts+=("$w")
  done
  fixed=$(awk '/^fixed rate / { print $3 }' "$DIR/$id/setup.txt")
  echo "| $label | $mean | $fixed | $(join "${uses[@]}") | $(join "${lates[@]}") | $(join "${mbs[@]}") | $(join "${worsts[@]}") |" |
    sed 's#/# / #g' >> "$table"
  echo "\"$label\" ${uses[*]} ${mbs[*]//-/0}" >> "$data"
done
if [ "${#fidelity[@]}" -gt 0 ]; then
  {
    echo
    echo "How faithfully the link followed the trace: a UDP flood at 1.5 times the trace's highest 100 ms,"
    echo "|sent − trace| / trace per window, from 2 s to 1 s before the end (bench/trace_fidelity.sh)."
    echo
    echo "| link | window | windows | median % | 90th % | max % | sent % of the trace's |"
    echo "|---|---|---|---|---|---|---|"
    for f in "${fidelity[@]}"; do
      awk -v label="${f#*|}" '/^[0-9]+ ms / { printf "| %s | %s %s | %s | %s | %s | %s | %s |\n", label, $1, $2, $3, $4, $5, $6, $7; label = "" }' \
        "$DIR/${f%%|*}/summary.txt"
    done
  } >> "$table"
fi

# sweep_table TITLE PARAMETER PLOT POINTS...: the sweep's rows (use, late
# payloads and late MB of every sender per point) and a plot of use and late
# MB against the parameter
sweep_table() {
  local title=$1 parameter=$2 plot=$3 point id value name row sdata
  shift 3
  sdata=$DIR/${plot%.png}.dat
  : > "$sdata"
  {
    echo
    echo "$title. Each cell: $(IFS=/; echo "${NAMES[*]}") / fixed rate."
    echo
    echo "| $parameter | use % | late packets | late MB |"
    echo "|---|---|---|---|"
  } >> "$table"
  for point in "$@"; do
    id=${point%%:*} value=${point#*:}
    [ -f "$DIR/$id/summary.txt" ] && [ "${place_status[$id]:-1}" -eq 0 ] || continue
    local uses=() lates=() mbs=()
    for name in "${NAMES[@]}" baseline; do
      uses+=("$(field "$DIR/$id/summary.txt" "$name" use)")
      lates+=("$(field "$DIR/$id/summary.txt" "$name" dropped)")
      local bytes
      bytes=$(awk -v name="$name" '$1 == name && / whole run: / { if (match($0, /\(([0-9]+|-) bytes\)/)) print substr($0, RSTART + 1, RLENGTH - 8) }' "$DIR/$id/summary.txt")
      mbs+=("$(awk -v b="$bytes" 'BEGIN { if (b == "-" || b == "") print "0"; else printf "%.2f", b / 1e6 }')")
    done
    echo "| $value | $(join "${uses[@]}") | $(join "${lates[@]}") | $(join "${mbs[@]}") |" | sed 's#/# / #g' >> "$table"
    echo "$value ${uses[*]} ${mbs[*]}" >> "$sdata"
  done
  command -v gnuplot >/dev/null && [ -s "$sdata" ] || return 0
  local senders=$((${#NAMES[@]} + 1)) i lines_use="" lines_late="" t
  for ((i = 0; i < senders; i++)); do
    t=${NAMES[$i]:-fixed rate}
    lines_use+="\"$sdata\" using 1:$((2 + i)) with linespoints lw 2 title \"$t\", "
    lines_late+="\"$sdata\" using 1:$((2 + senders + i)) with linespoints lw 2 title \"$t\", "
  done
  gnuplot <<GNUPLOT
set terminal pngcairo size 900,700 font "Sans,10"
set output "$DIR/$plot"
set multiplot layout 2,1
set title "$title"
set xlabel "$parameter"
set ylabel "use %"
set yrange [0:110]
set grid
set key bottom right
plot ${lines_use%, }
set title "Dropped at the receiver as too late"
set ylabel "MB"
set yrange [0:*]
set key top right
plot ${lines_late%, }
unset multiplot
GNUPLOT
  echo "plot $DIR/$plot"
}
sweep_table "The latency swept on the long trace 500–620 s ×2.5" "latency ms" trace_set_latency.png "${LATENCY_SWEEP[@]}"
sweep_table "The keyframe interval swept on the long trace 500–620 s ×2.5" "keyframes every s" trace_set_keyframes.png "${KEYFRAME_SWEEP[@]}"

if command -v gnuplot >/dev/null && [ -s "$data" ]; then
  # one bar per sender: its use in the first panel, its late MB in the second
  senders=$((${#NAMES[@]} + 1))
  colors=("#1f77b4" "#2ca02c" "#ff7f0e")
  bars() { # FIRST_COLUMN
    local i out=""
    for ((i = 0; i < senders; i++)); do
      local title=${NAMES[$i]:-fixed rate (80 % of the mean)} color=${colors[$((i % 3))]}
      [ "$i" -eq $((senders - 1)) ] && color="#d62728"
      out+="\"$data\" using $(($1 + i)):xtic(1) title \"$title\" lc rgb \"$color\", "
    done
    echo "${out%, }"
  }
  gnuplot <<GNUPLOT
set terminal pngcairo size 1200,900 font "Sans,10"
set output "$DIR/trace_set.png"
set multiplot layout 2,1
set title "Use of the capacity (up to 8 Mbit/s) on the trace set, 40 ms each way"
set ylabel "use %"
set yrange [0:110]
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set xtics rotate by -20
set grid ytics
set key top right
plot $(bars 2)
set title "Dropped at the receiver as too late"
set ylabel "MB"
set yrange [0:*]
plot $(bars $((2 + senders)))
unset multiplot
GNUPLOT
  echo "plot $DIR/trace_set.png"
fi
cat "$table"
echo "$((${#selected[@]} - failed)) of ${#selected[@]} runs in $elapsed s; table $table, runs in $DIR"
[ "$failed" -eq 0 ]

#!/usr/bin/env bash
# Sending cost: CPU per delivered MB of korvanta against srtsink and srt-live-transmit, each alone on the same two cores.
#
#   bash bench/srt_sender_cpu.sh [-b BUILD_DIR] [-c CPUS] [-n ROUNDS] [-w SECONDS]
#        [-u SECONDS] [-r "2 8 20"] [-i "udp file x264"] [-k KEY_LENGTH]
#        [-A PACKETS] [-o OUT_DIR] [-R]
#
# -b build directory with korvanta and bench/{ts_udp_feeder,srt_file_receiver,
#    ts_continuity_check} (default build); -c the two cores every sender is
#    pinned to (default 10,11; the receiver and the feeder run on all the
#    others); -n rounds (default 3); -w the measured window (default 8 s);
#    -u the warm-up from the connection to the window (default 4 s); -r the
#    rates in Mbit/s; -i the inputs; -k 16, 24 or 32 encrypts every link with
#    that key length; -A the packets per buffer of korvanta's muxer and
#    tsparse (default 7; korvanta cuts the payloads itself, the others need
#    7); -o where the results go (default
#    BUILD_DIR/bench/srt_sender_cpu); -R only writes the table and the plot
#    again from OUT_DIR/results.csv.
#
# Inputs, at each rate:
#   udp   a CBR MPEG-TS (x264 and mpegtsmux with null padding, made once and
#         kept in OUT_DIR/inputs) sent by ts_udp_feeder as 1316-byte
#         datagrams evenly spaced at the rate; senders read it with udpsrc
#         or srt-live-transmit's udp:// source
#   file  the same file through tsparse (set-timestamps, 7 packets a
#         buffer), paced by the sink's clock sync
#   x264  a live 720p25 test pattern through x264 (CBR with filler at the
#         rate) and mpegtsmux, with audio, as examples/pipelines/x264.pipeline
#         has it but without the image overlay; a queue named venc_queue in
#         front of the encoder gives the encoder's work threads of its own
#         (x264's workers take their creator's name), so that the rest, the
#         send path, can be told apart
# Contenders: korvanta (and korvanta -a delivery on x264); gst-launch-1.0 with
# srtsink at its defaults, and "paced", with korvanta's settings
# (latency=2000&maxbw=0&oheadbw=20 in its URI); srt-live-transmit (udp only),
# plain and paced the same way. Every sink has sync=false, as korvanta's
# appsink in the examples, except on file input, where sync=true paces the
# file on every sink alike.
#
# One run: a fresh srt_file_receiver (libsrt's defaults, TSBPD on) on
# 127.0.0.1, the sender under taskset, connection, the warm-up, then each
# thread's /proc/PID/task/TID/schedstat (time on CPU, times scheduled in) and
# the receiver's byte count at the start and the end of the window. Rounds
# alternate: within a rate, every contender runs once per round, alone, in
# an order that rotates from round to round. After the window the run ends as
# its input does (the feed stops, the file ends, the live sender is stopped)
# and the receiver's file is checked: on udp and file it must equal the input
# ("exact"), or at least be its first bytes ("short N": the sender's close
# took the tail); on x264 every PID's continuity counter must run on
# ("cc ok"). Other rounds are left out of the figures and listed.
#
# Writes OUT_DIR/results.csv (a row per run), OUT_DIR/table.md and
# OUT_DIR/plot.png. MB are 10^6 bytes delivered in the window.
set -euo pipefail
# Paths given on the command line are the caller's; the defaults are the repository's.
caller_dir=$PWD
cd "$(dirname "$0")/.."
from_caller() { case $1 in /*) echo "$1" ;; *) echo "$caller_dir/$1" ;; esac; }

build=build
cpus=10,11
rounds=3
window=8
warmup=4
rates="2 8 20"
inputs="udp file x264"
key_length=""
korvanta_alignment=7
out=""
report_only=0
while getopts "b:c:n:w:u:r:i:k:A:o:R" opt; do
  case $opt in
    b) build=$(from_caller "$OPTARG") ;;
    c) cpus=$OPTARG ;;
    n) rounds=$OPTARG ;;
    w) window=$OPTARG ;;
    u) warmup=$OPTARG ;;
    r) rates=$OPTARG ;;
    i) inputs=$OPTARG ;;
    k) key_length=$OPTARG ;;
    A) korvanta_alignment=$OPTARG ;;
    o) out=$(from_caller "$OPTARG") ;;
    R) report_only=1 ;;
    *) exit 2 ;;
  esac
done
build=$(realpath -- "$build")
[ -n "$out" ] || out=$build/bench/srt_sender_cpu
mkdir -p -- "$out"
out=$(realpath -- "$out")

korvanta=$build/korvanta
feeder=$build/bench/ts_udp_feeder
receiver=$build/bench/srt_file_receiver
cc_check=$build/bench/ts_continuity_check

# Seconds of input after the window: the udp feed and the file must outlast
# it, whatever the start-up took.
tail_s=3
# Every thread of the encoder carries this name (see x264 above).
encoder_thread=venc_queue:src
# The ports of this bench: receivers from 47000, UDP inputs from 47500.
srt_port_base=47000
udp_port_base=47500
port_slots=400
# korvanta's latency, which the paced contenders are given too.
korvanta_latency_ms=2000
paced_query="latency=$korvanta_latency_ms&maxbw=0&oheadbw=20"

contender_label() {
  case $1 in
    korvanta) echo "korvanta" ;;
    korvanta-delivery) echo "korvanta -a delivery" ;;
    srtsink) echo "srtsink" ;;
    srtsink-paced) echo "srtsink paced" ;;
    slt) echo "srt-live-transmit" ;;
    slt-paced) echo "srt-live-transmit paced" ;;
  esac
}
all_contenders="korvanta korvanta-delivery srtsink srtsink-paced slt slt-paced"
input_contenders() {
  case $1 in
    udp) echo "korvanta srtsink srtsink-paced slt slt-paced" ;;
    file) echo "korvanta srtsink srtsink-paced" ;;
    x264) echo "korvanta korvanta-delivery srtsink srtsink-paced" ;;
  esac
}

# ---------------------------------------------------------------- report --

# The tables of OUT_DIR/table.md from results.csv; the plot beside it.
report() {
  local csv=$out/results.csv
  [ -s "$csv" ] || { echo "bench: no results in $csv" >&2; return 1; }
  local table=$out/table.md
  rm -f -- "$out"/plot-*.dat
  local settings="(settings of the run unknown)"
  [ ! -s "$out/settings.txt" ] || settings=$(cat "$out/settings.txt")
  awk -F, -v contenders="$all_contenders" -v settings="$settings" -v plotdir="$out" '
    function label(c) {
      if (c == "korvanta") return "korvanta"
      if (c == "korvanta-delivery") return "korvanta -a delivery"
      if (c == "srtsink") return "srtsink"
      if (c == "srtsink-paced") return "srtsink paced"
      if (c == "slt") return "srt-live-transmit"
      if (c == "slt-paced") return "srt-live-transmit paced"
      return c
    }
    function input_label(i) {
      if (i == "udp") return "UDP-fed CBR TS"
      if (i == "file") return "file through tsparse"
      if (i == "x264") return "720p x264 live"
      return i
    }
    # Median of the values stored under key k (vals[k, 1..count[k]]).
    function median(arr, cnt, k,    n, i, j, v, a) {
      n = cnt[k]
      if (n == 0) return ""
      for (i = 1; i <= n; i++) a[i] = arr[k, i]
      for (i = 2; i <= n; i++) { v = a[i]; for (j = i - 1; j >= 1 && a[j] > v; j--) a[j + 1] = a[j]; a[j + 1] = v }
      if (n % 2) return a[(n + 1) / 2]
      return (a[n / 2] + a[n / 2 + 1]) / 2
    }
    function add(arr, cnt, k, v) { cnt[k]++; arr[k, cnt[k]] = v }
    function fmt(v, digits) { return v == "" ? "—" : sprintf("%." digits "f", v) }
    NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
    {
      input = $col["input"]; rate = $col["rate_mbps"]; c = $col["contender"]; r = $col["round"]
      check = $col["check"]; mb = $col["delivered_bytes"] / 1e6
      ok = (check == "exact" || check ~ /^short / || check == "cc ok") && $col["sender_through_window"] == "yes" && mb > 0
      if (!ok) { bad[++nbad] = input " " rate " Mbit/s " label(c) " round " r ": " check (($col["sender_through_window"] == "yes") ? "" : ", sender ended in the window"); next }
      if (!(input in seen_input)) { seen_input[input] = 1; inputs[++ninputs] = input }
      if (!((input, rate) in seen_rate)) { seen_rate[input, rate] = 1; rates[input, ++nrates[input]] = rate }
      k = input SUBSEP rate SUBSEP c
      present[k] = 1
      cpu = $col["cpu_ms"] / mb; enc = $col["encoder_ms"] / mb; srt = $col["libsrt_ms"] / mb
      add(v_cpu, n_cpu, k, cpu); add(v_send, n_send, k, cpu - enc); add(v_enc, n_enc, k, enc); add(v_srt, n_srt, k, srt)
      add(v_runs, n_runs, k, $col["scheduled_in"] / mb); add(v_mbps, n_mbps, k, $col["delivered_mbps"])
      add(v_win, n_win, k, $col["cpu_ms"] / $col["window_s"] * 8)
      add(v_sendwin, n_sendwin, k, ($col["cpu_ms"] - $col["encoder_ms"]) / $col["window_s"] * 8)
      if ($col["check"] ~ /^short /) shorts[k] = shorts[k] (shorts[k] == "" ? "" : ", ") substr(check, 7)
      per_round_cpu[k, r] = cpu; per_round_send[k, r] = cpu - enc
      if (!((input, rate, r) in seen_round)) { seen_round[input, rate, r] = 1; round_list[input, rate, ++nround[input, rate]] = r }
      if ($col["window_s"] != "") window = $col["window_s"]
    }
    END {
      nc = split(contenders, cl, " ")
      print "Run: " settings "."
      print ""
      print "CPU per delivered MB, ms (median of the rounds; each sender alone, the sum of its threads'"'"' schedstat over the window):"
      print ""
      hdr = "| input | Mbit/s |"; sep = "| --- | ---: |"
      for (j = 1; j <= nc; j++) { hdr = hdr " " label(cl[j]) " |"; sep = sep " ---: |" }
      print hdr; print sep
      for (i = 1; i <= ninputs; i++) for (q = 1; q <= nrates[inputs[i]]; q++) {
        rate = rates[inputs[i], q]; line = "| " input_label(inputs[i]) " | " rate " |"
        for (j = 1; j <= nc; j++) line = line " " fmt(median(v_cpu, n_cpu, inputs[i] SUBSEP rate SUBSEP cl[j]), 1) " |"
        print line
      }
      print ""
      print "korvanta relative to each peer (median of the per-round ratios of CPU per MB; below 1: korvanta is cheaper):"
      print ""
      print "| input | Mbit/s | korvanta | vs srtsink | vs srtsink paced | vs srt-live-transmit | vs srt-live-transmit paced |"
      print "| --- | ---: | --- | ---: | ---: | ---: | ---: |"
      split("srtsink srtsink-paced slt slt-paced", peers, " ")
      split("korvanta korvanta-delivery", mine, " ")
      for (i = 1; i <= ninputs; i++) for (q = 1; q <= nrates[inputs[i]]; q++) for (m = 1; m <= 2; m++) {
        input = inputs[i]; rate = rates[input, q]; km = input SUBSEP rate SUBSEP mine[m]
        if (!(km in present)) continue
        line = "| " input_label(input) " | " rate " | " label(mine[m]) " |"
        for (p = 1; p <= 4; p++) {
          kp = input SUBSEP rate SUBSEP peers[p]; delete ratio_n
          for (x = 1; x <= nround[input, rate]; x++) {
            r = round_list[input, rate, x]
            if ((km, r) in per_round_cpu && (kp, r) in per_round_cpu && per_round_cpu[kp, r] > 0)
              add(ratio_v, ratio_n, "x", per_round_cpu[km, r] / per_round_cpu[kp, r])
          }
          line = line " " fmt(median(ratio_v, ratio_n, "x"), 2) " |"
        }
        print line
      }
      if ("x264" in seen_input) {
        print ""
        print "720p x264: the encoder'"'"'s threads against the send path (every other thread), ms per delivered MB, and the send path over the " window " s window, ms:"
        print ""
        print "| Mbit/s | sender | delivered Mbit/s | whole | encoder | send path | libsrt threads | send path per window | send path vs srtsink'"'"'s |"
        print "| ---: | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"
        for (q = 1; q <= nrates["x264"]; q++) for (j = 1; j <= nc; j++) {
          rate = rates["x264", q]; k = "x264" SUBSEP rate SUBSEP cl[j]
          if (!(k in present)) continue
          kp = "x264" SUBSEP rate SUBSEP "srtsink"; delete ratio_n
          for (x = 1; x <= nround["x264", rate]; x++) {
            r = round_list["x264", rate, x]
            if ((k, r) in per_round_send && (kp, r) in per_round_send && per_round_send[kp, r] > 0)
              add(ratio_v, ratio_n, "x", per_round_send[k, r] / per_round_send[kp, r])
          }
          print "| " rate " | " label(cl[j]) " | " fmt(median(v_mbps, n_mbps, k), 2) " | " fmt(median(v_cpu, n_cpu, k), 1) " | " \
                fmt(median(v_enc, n_enc, k), 1) " | " fmt(median(v_send, n_send, k), 1) " | " fmt(median(v_srt, n_srt, k), 1) " | " \
                fmt(median(v_sendwin, n_sendwin, k), 0) " | " fmt(median(ratio_v, ratio_n, "x"), 2) " |"
        }
      }
      print ""
      print "Times a thread was scheduled in, per delivered MB (median; each is a wake-up, mostly a hand-off between threads):"
      print ""
      hdr = "| input | Mbit/s |"; sep = "| --- | ---: |"
      for (j = 1; j <= nc; j++) { hdr = hdr " " label(cl[j]) " |"; sep = sep " ---: |" }
      print hdr; print sep
      for (i = 1; i <= ninputs; i++) for (q = 1; q <= nrates[inputs[i]]; q++) {
        rate = rates[inputs[i], q]; line = "| " input_label(inputs[i]) " | " rate " |"
        for (j = 1; j <= nc; j++) line = line " " fmt(median(v_runs, n_runs, inputs[i] SUBSEP rate SUBSEP cl[j]), 0) " |"
        print line
      }
      print ""
      nshort = 0
      for (k in shorts) nshort++
      if (nshort > 0) {
        print "Rounds whose receiver got all but the tail (bytes missing at the end, the sender'"'"'s close; the window is not affected):"
        for (i = 1; i <= ninputs; i++) for (q = 1; q <= nrates[inputs[i]]; q++) for (j = 1; j <= nc; j++) {
          k = inputs[i] SUBSEP rates[inputs[i], q] SUBSEP cl[j]
          if (k in shorts) print "- " input_label(inputs[i]) " " rates[inputs[i], q] " Mbit/s " label(cl[j]) ": " shorts[k]
        }
        print ""
      }
      if (nbad > 0) {
        print "Rounds left out:"
        for (i = 1; i <= nbad; i++) print "- " bad[i]
      } else
        print "Every other round: the receiver got every byte of the input (udp, file) or an unbroken stream (x264)."
      # Data for the plot: one file per panel, a row per rate, a column per contender.
      for (i = 1; i <= ninputs; i++) {
        input = inputs[i]
        for (pass = 1; pass <= (input == "x264" ? 2 : 1); pass++) {
          f = plotdir "/plot-" input (pass == 2 ? "-send" : "") ".dat"
          line = "rate"; ncols = 0
          for (j = 1; j <= nc; j++) {
            used = 0
            for (q = 1; q <= nrates[input]; q++) if ((input SUBSEP rates[input, q] SUBSEP cl[j]) in present) used = 1
            if (used) { cols[++ncols] = cl[j]; line = line " \"" label(cl[j]) "\"" }
          }
          print line > f
          for (q = 1; q <= nrates[input]; q++) {
            rate = rates[input, q]; line = rate
            for (j = 1; j <= ncols; j++) {
              k = input SUBSEP rate SUBSEP cols[j]
              v = pass == 2 ? median(v_send, n_send, k) : median(v_cpu, n_cpu, k)
              line = line " " (v == "" ? "-" : sprintf("%.2f", v))
            }
            print line > f
          }
          close(f)
        }
      }
    }' "$csv" >"$table"
  [ ! -s "$out/threads.csv" ] || thread_table >>"$table"
  plot
  cat "$table"
  echo
  echo "bench: $csv, $table, $out/plot.png"
}

# Per thread name on x264: CPU ms over the window (median of the rounds; a
# name missing from a round counts as 0 there), at each rate.
thread_table() {
  awk -F, -v contenders="$all_contenders" -v window="$window" '
    function label(c) {
      if (c == "korvanta") return "korvanta"
      if (c == "korvanta-delivery") return "korvanta -a delivery"
      if (c == "srtsink") return "srtsink"
      if (c == "srtsink-paced") return "srtsink paced"
      return c
    }
    function median(n, a,    i, j, v) {
      for (i = 2; i <= n; i++) { v = a[i]; for (j = i - 1; j >= 1 && a[j] > v; j--) a[j + 1] = a[j]; a[j + 1] = v }
      if (n % 2) return a[(n + 1) / 2]
      return (a[n / 2] + a[n / 2 + 1]) / 2
    }
    NR == 1 || $1 != "x264" { next }
    {
      rate = $2; c = $3; r = $4; t = $5
      if (!(rate in seen_rate)) { seen_rate[rate] = 1; rates[++nrates] = rate }
      if (!((rate, t) in seen_name)) { seen_name[rate, t] = 1; names[rate, ++nnames[rate]] = t }
      if (!((rate, c, r) in seen_round)) { seen_round[rate, c, r] = 1; rounds[rate, c, ++nrounds[rate, c]] = r }
      ms[rate, c, r, t] = $6
    }
    END {
      nc = split(contenders, cl, " ")
      for (q = 1; q <= nrates; q++) {
        rate = rates[q]
        print ""
        print "720p x264 at " rate " Mbit/s, CPU ms over the window by thread name (median of the rounds):"
        print ""
        hdr = "| thread |"; sep = "| --- |"; ncols = 0
        for (j = 1; j <= nc; j++) if (nrounds[rate, cl[j]] > 0) { cols[++ncols] = cl[j]; hdr = hdr " " label(cl[j]) " |"; sep = sep " ---: |" }
        print hdr; print sep
        for (x = 1; x <= nnames[rate]; x++) {
          t = names[rate, x]; line = "| `" t "` |"
          for (j = 1; j <= ncols; j++) {
            c = cols[j]; n = nrounds[rate, c]
            for (i = 1; i <= n; i++) { k = rate SUBSEP c SUBSEP rounds[rate, c, i] SUBSEP t; a[i] = (k in ms) ? ms[k] : 0 }
            line = line " " sprintf("%.0f", median(n, a)) " |"
          }
          print line
        }
      }
    }' "$out/threads.csv"
}

plot() {
  command -v gnuplot >/dev/null || { echo "bench: no gnuplot, no plot" >&2; return 0; }
  local panels=() f
  for f in udp file x264 x264-send; do
    [ -f "$out/plot-$f.dat" ] && panels+=("$f")
  done
  [ "${#panels[@]}" -gt 0 ] || return 0
  {
    echo "set terminal pngcairo size 1400,$((460 * ((${#panels[@]} + 1) / 2))) font 'Sans,10'"
    echo "set output '$out/plot.png'"
    echo "set datafile missing '-'"
    echo "set style data histogram; set style histogram cluster gap 1; set style fill solid 0.85 border -1"
    echo "set boxwidth 0.9; set grid ytics; set key below horizontal; set ylabel 'CPU ms per delivered MB'"
    echo "set yrange [0:*]"
    echo "set multiplot layout $(((${#panels[@]} + 1) / 2)),2"
    for f in "${panels[@]}"; do
      case $f in
        udp) echo "set title 'UDP-fed CBR TS: whole process'" ;;
        file) echo "set title 'file through tsparse: whole process'" ;;
        x264) echo "set title '720p x264: whole process'" ;;
        x264-send) echo "set title '720p x264: send path (every thread but the encoder''s)'" ;;
      esac
      # The same colour for a contender in every panel.
      local header labels=() colours=() i series=""
      header=$(head -n 1 "$out/plot-$f.dat")
      eval "labels=(${header#rate })"
      for ((i = 0; i < ${#labels[@]}; i++)); do
        case ${labels[$i]} in
          "korvanta") colours[i]="#1f77b4" ;;
          "korvanta -a delivery") colours[i]="#17becf" ;;
          "srtsink") colours[i]="#d62728" ;;
          "srtsink paced") colours[i]="#ff9896" ;;
          "srt-live-transmit") colours[i]="#2ca02c" ;;
          *) colours[i]="#98df8a" ;;
        esac
        series="$series${series:+, }'$out/plot-$f.dat' using $((i + 2)):xtic(strcol(1).' Mbit/s') title columnhead($((i + 2))) lc rgb '${colours[i]}'"
      done
      echo "plot $series"
    done
    echo "unset multiplot"
  } | gnuplot
}

if [ "$report_only" -eq 1 ]; then
  report
  exit 0
fi

# ------------------------------------------------------------------ runs --

for tool in "$korvanta" "$feeder" "$receiver" "$cc_check"; do
  [ -x "$tool" ] || { echo "bench: no $tool (build first: cmake --build $build)" >&2; exit 1; }
done
for tool in gst-launch-1.0 srt-live-transmit taskset ss cmp; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

# The cores of the machine other than the senders', for the receiver and the feeder.
expand_cpus() {
  local part a b
  local -a parts
  IFS=, read -r -a parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then
      a=${part%-*} b=${part#*-}
      seq "$a" "$b"
    else
      echo "$part"
    fi
  done
}
mapfile -t sender_cpus < <(expand_cpus "$cpus")
[ "${#sender_cpus[@]}" -eq 2 ] || echo "bench: -c names ${#sender_cpus[@]} cores, not two" >&2
others=$(seq 0 $(($(nproc --all) - 1)) | grep -vxF -f <(printf '%s\n' "${sender_cpus[@]}") | paste -sd, -)
[ -n "$others" ] || { echo "bench: no cores left for the receiver and the feeder" >&2; exit 1; }

work=$(mktemp -d /tmp/korvanta-bench.XXXXXX)
children=()
cleanup() {
  local p
  for p in "${children[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  for p in "${children[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf -- "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

passphrase=bench-passphrase-5e1d
korvanta_k=()
srtsink_k=()
receiver_k=()
key_query=""
if [ -n "$key_length" ]; then
  case $key_length in 16 | 24 | 32) ;; *) echo "bench: -k takes 16, 24 or 32" >&2; exit 2 ;; esac
  (umask 077; printf '%s\n%s\n' "$passphrase" "$key_length" >"$work/passphrase")
  korvanta_k=(-k "$work/passphrase")
  srtsink_k=(passphrase="$passphrase" pbkeylen="$key_length")
  receiver_k=("$passphrase")
  key_query="passphrase=$passphrase&pbkeylen=$key_length"
fi

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# wait_until MS COMMAND...: polls COMMAND every 50 ms until it succeeds or MS pass.
wait_until() {
  local deadline=$(($(now_ms) + $1)) i
  shift
  for ((i = 0; i < 100000; i++)); do
    "$@" && return 0
    [ "$(now_ms)" -lt "$deadline" ] || return 1
    sleep 0.05
  done
  return 1
}
alive() { kill -0 "$1" 2>/dev/null; }
dead() { ! kill -0 "$1" 2>/dev/null; }
udp_bound() { ss -Huln "sport = :$1" | grep -q .; }
has_line() { grep -q "$2" "$1" 2>/dev/null; }
file_at_least() { [ "$(stat -c %s "$1" 2>/dev/null || echo 0)" -ge "$2" ]; }

# stop_process PID SIGNAL MS: the signal, then SIGKILL if it outlives MS; reaps it.
stop_process() {
  if alive "$1"; then kill "-$2" "$1" 2>/dev/null || true; fi
  wait_until "$3" dead "$1" || kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# snapshot PID FILE: one line per thread: tid, name, ns on CPU, times scheduled in.
snapshot() {
  local t ns runs comm
  : >"$2"
  for t in /proc/"$1"/task/*; do
    { read -r ns _ runs <"$t/schedstat" && read -r comm <"$t/comm"; } 2>/dev/null || continue
    printf '%s\t%s\t%s\t%s\n' "${t##*/}" "${comm// /_}" "$ns" "$runs" >>"$2"
  done
}

# window_cpu T0 T1: "cpu_ms encoder_ms libsrt_ms scheduled_in threads ended".
# A thread born in the window counts from zero; one that ended in it is lost
# (counted in "ended").
window_cpu() {
  awk -F'\t' -v enc="$encoder_thread" '
    FNR == NR { n0[$1] = $3; r0[$1] = $4; next }
    {
      d = $3 - (($1 in n0) ? n0[$1] : 0); runs += $4 - (($1 in r0) ? r0[$1] : 0)
      cpu += d; threads++; seen[$1] = 1
      if ($2 == enc) e += d
      if ($2 ~ /^SRT:/) s += d
    }
    END {
      for (k in n0) if (!(k in seen)) ended++
      printf "%.2f %.2f %.2f %d %d %d\n", cpu / 1e6, e / 1e6, s / 1e6, runs, threads, ended
    }' "$1" "$2"
}

# thread_cpu T0 T1: "name,cpu_ms,scheduled_in" per thread name over the
# window, the threads of one name summed (x264's workers share theirs).
thread_cpu() {
  awk -F'\t' '
    FNR == NR { n0[$1] = $3; r0[$1] = $4; next }
    {
      if (!($2 in cpu)) names[++n] = $2
      cpu[$2] += $3 - (($1 in n0) ? n0[$1] : 0); runs[$2] += $4 - (($1 in r0) ? r0[$1] : 0)
    }
    END { for (i = 1; i <= n; i++) printf "%s,%.2f,%d\n", names[i], cpu[names[i]] / 1e6, runs[names[i]] }' "$1" "$2"
}

input_seconds=$((warmup + window + tail_s))

# make_input RATE: the CBR TS of RATE Mbit/s, input_seconds long, made once.
make_input() {
  local rate=$1
  local f="$out/inputs/cbr-${rate}M-${input_seconds}s.ts"
  if [ ! -s "$f" ]; then
    mkdir -p "$out/inputs"
    # Video at 85 % of the rate with x264's own CBR filler; the muxer pads
    # the rest with null packets to a constant multiplex rate.
    gst-launch-1.0 -q videotestsrc num-buffers=$((input_seconds * 25)) pattern=smpte \
      ! video/x-raw,width=1280,height=720,framerate=25/1 \
      ! x264enc bitrate=$((rate * 850)) option-string=nal-hrd=cbr tune=zerolatency speed-preset=superfast key-int-max=50 \
      ! h264parse ! mpegtsmux bitrate=$((rate * 1000000)) alignment=7 ! filesink location="$f.part" >&2
    mv -- "$f.part" "$f"
  fi
  # What tsparse makes of it (it pads a buffer with null packets where it
  # flushes): the bytes a sender of the file input must deliver.
  local alignment
  for alignment in 7 $korvanta_alignment; do
    local parsed=${f%.ts}.tsparse$([ "$alignment" = 7 ] || echo "-$alignment").ts
    if [ ! -s "$parsed" ]; then
      gst-launch-1.0 -q filesrc location="$f" ! tsparse set-timestamps=true alignment=$alignment \
        ! filesink location="$parsed.part" >&2
      mv -- "$parsed.part" "$parsed"
    fi
  done
  echo "$f"
}

x264_upstream() { # RATE (Mbit/s) ALIGNMENT
  cat <<PIPE
videotestsrc is-live=true pattern=smpte ! video/x-raw,width=1280,height=720,framerate=25/1 !
  identity name=ptsfixup ! videoconvert ! queue name=venc_queue !
  x264enc name=venc_kbps bitrate=$(($1 * 1000)) tune=zerolatency speed-preset=superfast key-int-max=50 option-string=nal-hrd=cbr !
  video/x-h264,profile=main ! h264parse config-interval=-1 ! identity name=v_delay ! queue ! mux.
audiotestsrc is-live=true wave=sine freq=440 volume=0.3 ! audio/x-raw,rate=48000,channels=2 !
  audioconvert ! voaacenc bitrate=128000 ! aacparse ! identity name=a_delay ! queue ! mux.
mpegtsmux name=mux alignment=$2
PIPE
}

# sender_command INPUT RATE CONTENDER SRT_PORT UDP_PORT INPUT_FILE DIR: sets cmd.
sender_command() {
  local input=$1 rate=$2 contender=$3 srt_port=$4 udp_port=$5 in_file=$6 dir=$7
  local upstream sync=false query="" alignment=7
  case $contender in korvanta*) alignment=$korvanta_alignment ;; esac
  case $input in
    udp) upstream="udpsrc address=127.0.0.1 port=$udp_port" ;;
    file) upstream="filesrc location=$in_file ! tsparse set-timestamps=true alignment=$alignment" sync=true ;;
    x264) upstream=$(x264_upstream "$rate" "$alignment" | tr '\n' ' ') ;;
  esac
  case $contender in
    *-paced) query=$paced_query ;;
  esac
  # srtsink takes the key as properties, srt-live-transmit in its URI.
  local uri="srt://127.0.0.1:$srt_port${query:+?$query}"
  local slt_query=$query
  [ -z "$key_query" ] || slt_query=${slt_query:+$slt_query&}$key_query
  local slt_uri="srt://127.0.0.1:$srt_port${slt_query:+?$slt_query}"
  case $contender in
    korvanta | korvanta-delivery)
      echo "$upstream ! appsink name=appsink sync=$sync" >"$dir/sender.pipeline"
      cmd=("$korvanta" "$dir/sender.pipeline" 127.0.0.1 "$srt_port" "${korvanta_k[@]}")
      if [ "$input" = x264 ]; then
        # Both limits at the rate: the controller runs but holds the bitrate.
        printf '%s\n%s\n' "$((rate * 1000000))" "$((rate * 1000000))" >"$dir/bitrate"
        cmd+=(-b "$dir/bitrate")
      fi
      [ "$contender" = korvanta ] || cmd+=(-a delivery)
      ;;
    srtsink | srtsink-paced)
      local -a words
      read -r -a words <<<"$upstream"
      cmd=(gst-launch-1.0 -q "${words[@]}" ! srtsink "uri=$uri" "sync=$sync" "${srtsink_k[@]}")
      ;;
    slt | slt-paced)
      cmd=(srt-live-transmit -q "udp://127.0.0.1:$udp_port" "$slt_uri")
      ;;
  esac
}

results=$out/results.csv
echo "input,rate_mbps,contender,round,window_s,delivered_bytes,delivered_mbps,cpu_ms,encoder_ms,libsrt_ms,scheduled_in,threads,threads_ended,sender_through_window,check" >"$results"
run_count=0
threads_csv=$out/threads.csv
echo "input,rate_mbps,contender,round,thread,cpu_ms,scheduled_in" >"$threads_csv"

# run_one INPUT RATE CONTENDER ROUND INPUT_FILE: one measured run, one CSV row.
run_one() {
  local input=$1 rate=$2 contender=$3 round=$4 in_file=$5
  local slot srt_port udp_port dir=$work/run rpid spid fpid="" s0 s1 ms0 ms1 through=yes check
  local reference=$in_file
  if [ "$input" = file ]; then
    reference=${in_file%.ts}.tsparse.ts
    case $contender in
      korvanta*) [ "$korvanta_alignment" = 7 ] || reference=${in_file%.ts}.tsparse-$korvanta_alignment.ts ;;
    esac
  fi
  for ((slot = run_count; slot < run_count + port_slots; slot++)); do
    srt_port=$((srt_port_base + slot % port_slots))
    udp_port=$((udp_port_base + slot % port_slots))
    udp_bound "$srt_port" || udp_bound "$udp_port" || break
  done
  run_count=$((slot + 1))
  rm -rf -- "$dir"
  mkdir -p -- "$dir"

  taskset -c "$others" "$receiver" "$srt_port" "$dir/rx.ts" "${receiver_k[@]}" 2>"$dir/rx.err" &
  rpid=$!
  children+=("$rpid")
  if ! wait_until 5000 has_line "$dir/rx.err" '^listening'; then
    echo "bench: the receiver did not start: $(cat "$dir/rx.err")" >&2
    stop_process "$rpid" KILL 1000
    return 1
  fi
  sender_command "$input" "$rate" "$contender" "$srt_port" "$udp_port" "$in_file" "$dir"
  taskset -c "$cpus" "${cmd[@]}" >"$dir/tx.out" 2>"$dir/tx.err" &
  spid=$!
  children+=("$spid")
  local stop_signal=INT
  case $contender in korvanta*) stop_signal=TERM ;; esac

  if ! wait_until 15000 has_line "$dir/rx.err" '^connected'; then
    check="no connection"
    through=no
  else
    local start_ms
    start_ms=$(now_ms)
    if [ "$input" = udp ]; then
      if wait_until 5000 udp_bound "$udp_port"; then
        taskset -c "$others" "$feeder" "$in_file" 127.0.0.1 "$udp_port" "$((rate * 1000000))" >"$dir/feeder.out" 2>&1 &
        fpid=$!
        children+=("$fpid")
        start_ms=$(now_ms)
      else
        through=no
      fi
    fi
    local rest_ms=$((start_ms + warmup * 1000 - $(now_ms)))
    [ "$rest_ms" -le 0 ] || sleep "$(awk -v m="$rest_ms" 'BEGIN { printf "%.3f", m / 1000 }')"
    ms0=$(now_ms)
    snapshot "$spid" "$dir/t0"
    s0=$(stat -c %s "$dir/rx.ts")
    sleep "$window"
    snapshot "$spid" "$dir/t1"
    s1=$(stat -c %s "$dir/rx.ts")
    ms1=$(now_ms)
    alive "$spid" || through=no
  fi

  # The end of the run, as the input ends.
  local expected=""
  case $input in
    udp)
      if [ -n "$fpid" ]; then
        wait_until $(((input_seconds + 10) * 1000)) dead "$fpid" || true
        stop_process "$fpid" KILL 100
        expected=$(sed -n 's/^sent \([0-9]*\) bytes.*/\1/p' "$dir/feeder.out")
        # Everything fed is delivered within about one latency; korvanta
        # may end by itself meanwhile (its stall check), in order.
        [ -z "$expected" ] || wait_until $((korvanta_latency_ms + 8000)) file_at_least "$dir/rx.ts" "$expected" || true
      fi
      stop_process "$spid" "$stop_signal" 15000
      ;;
    file)
      expected=$(stat -c %s "$reference")
      wait_until $(((input_seconds + 15) * 1000)) dead "$spid" || true
      stop_process "$spid" "$stop_signal" 15000
      ;;
    x264)
      stop_process "$spid" "$stop_signal" 15000
      ;;
  esac
  # The receiver ends when the sender closes; a sender that was killed
  # leaves it to libsrt's 5 s timeout.
  wait_until 8000 dead "$rpid" || true
  stop_process "$rpid" INT 3000

  if [ -z "${check:-}" ]; then
    local got
    got=$(stat -c %s "$dir/rx.ts")
    if [ "$input" = x264 ]; then
      local cc
      if cc=$("$cc_check" "$dir/rx.ts"); then check="cc ok"; else check="cc: $cc"; fi
    elif [ -z "$expected" ]; then
      check="no input fed"
    elif [ "$got" -eq "$expected" ] && cmp -s "$dir/rx.ts" "$reference"; then
      check=exact
    elif [ "$got" -lt "$expected" ] && cmp -s -n "$got" "$dir/rx.ts" "$reference"; then
      check="short $((expected - got)) B"
    else
      local at
      at=$(cmp "$dir/rx.ts" "$reference" 2>&1 | sed -n 's/.* differ: \(byte [0-9]*\).*/\1/p' | head -n 1 || true)
      check="differs: got $got of $expected B; $at"
    fi
    local dropped
    dropped=$(sed -n 's/.*, dropped \([0-9]*\)$/\1/p' "$dir/rx.err")
    [ "${dropped:-0}" -eq 0 ] || check="$check; receiver dropped $dropped"
  fi
  children=()

  local cpu_ms=0 enc_ms=0 srt_ms=0 runs=0 threads=0 ended=0 bytes=0 mbps=0 secs=$window
  if [ -f "$dir/t1" ]; then
    read -r cpu_ms enc_ms srt_ms runs threads ended < <(window_cpu "$dir/t0" "$dir/t1")
    thread_cpu "$dir/t0" "$dir/t1" | sed "s/^/$input,$rate,$contender,$round,/" >>"$threads_csv"
    bytes=$((s1 - s0))
    secs=$(awk -v a="$ms0" -v b="$ms1" 'BEGIN { printf "%.3f", (b - a) / 1000 }')
    mbps=$(awk -v b="$bytes" -v s="$secs" 'BEGIN { printf "%.3f", b * 8 / s / 1e6 }')
  fi
  check=${check//,/;}
  echo "$input,$rate,$contender,$round,$secs,$bytes,$mbps,$cpu_ms,$enc_ms,$srt_ms,$runs,$threads,$ended,$through,$check" >>"$results"
  printf '  %-6s %3s Mbit/s  %-24s round %s: %8.1f ms CPU, %9s B (%s Mbit/s), %s\n' \
    "$input" "$rate" "$(contender_label "$contender")" "$round" "$cpu_ms" "$bytes" "$mbps" "$check"
}

revision=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
git diff --quiet HEAD -- source 2>/dev/null || revision="$revision with changes in source/"
echo "$(date -u +%Y-%m-%d), korvanta $revision, $(nproc --all) cores; senders on cores $cpus, receiver and feeder on the others; $rounds rounds, ${warmup} s warm-up, ${window} s window${key_length:+, AES-$((key_length * 8))}, korvanta's buffers of $korvanta_alignment packets" >"$out/settings.txt"
echo "bench: $(cat "$out/settings.txt")"
for input in $inputs; do
  read -r -a contenders <<<"$(input_contenders "$input")"
  [ "${#contenders[@]}" -gt 0 ] || { echo "bench: unknown input $input" >&2; exit 2; }
  for rate in $rates; do
    in_file=""
    [ "$input" = x264 ] || in_file=$(make_input "$rate")
    for ((round = 1; round <= rounds; round++)); do
      n=${#contenders[@]}
      for ((j = 0; j < n; j++)); do
        run_one "$input" "$rate" "${contenders[$(((j + round - 1) % n))]}" "$round" "$in_file"
      done
    done
  done
done
echo
report

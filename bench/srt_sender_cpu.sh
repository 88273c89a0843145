#!/usr/bin/env bash
# Sending cost: CPU per delivered MB of korvanta against srtsink and srt-live-transmit, each alone on the same two cores.
#
#   bash bench/srt_sender_cpu.sh [-b BUILD_DIR] [-c CPUS] [-C CPUS] [-n ROUNDS] [-w SECONDS]
#        [-u SECONDS] [-r "2 8 20"] [-i "udp file x264"] [-k KEY_LENGTH]
#        [-A PACKETS] [-o OUT_DIR] [-R]
#
# -b build directory with korvanta and bench/{ts_udp_feeder,srt_file_receiver,
#    ts_continuity_check} (default build); -c the two cores every sender is
#    pinned to (default 10,11); -C the receiver's and the feeder's (default
#    the driver's own cores but those two); -n rounds (default 3); -w the
#    measured window (default 8 s); -u the warm-up from the connection to the
#    window (default 4 s); -r the rates in Mbit/s; -i the inputs; -k 16, 24
#    or 32 encrypts every link with that key length; -A the packets per
#    buffer of korvanta's muxer and tsparse (default 7; korvanta cuts the
#    payloads itself, the others need 7); -o where the results go (default
#    BUILD_DIR/bench/srt_sender_cpu); -R only writes the table and the plot
#    again from OUT_DIR/results.csv (bench/srt_sender_cpu_report.sh).
#
# bench/README.md says what the inputs, the senders and one run are, and
# what the check after each run accepts. Writes OUT_DIR/results.csv (a row
# per run), OUT_DIR/threads.csv (per thread on x264), OUT_DIR/table.md and
# OUT_DIR/plot.png. MB are 10^6 bytes delivered in the window.
set -euo pipefail
# Paths given on the command line are the caller's; the defaults are the repository's.
caller_dir=$PWD
cd "$(dirname "$0")/.."
here=$PWD/bench
HARNESS_NAME=bench
# shellcheck source=bench/harness.sh
source "$here/harness.sh"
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
others=""
report_only=0
while getopts "b:c:n:w:u:r:i:k:A:o:C:R" opt; do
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
    C) others=$OPTARG ;;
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
input_contenders() {
  case $1 in
    udp) echo "korvanta srtsink srtsink-paced slt slt-paced" ;;
    file) echo "korvanta srtsink srtsink-paced" ;;
    x264) echo "korvanta korvanta-delivery srtsink srtsink-paced" ;;
  esac
}

if [ "$report_only" -eq 1 ]; then
  exec bash "$here/srt_sender_cpu_report.sh" "$out"
fi

# ------------------------------------------------------------------ runs --

harness_need_tools "$korvanta" "$feeder" "$receiver" "$cc_check" gst-launch-1.0 srt-live-transmit taskset ss cmp

# The cores this driver may use other than the senders', for the receiver and
# the feeder: pinned with taskset -c 11-14 and -c 13,14, they get 11 and 12.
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
if [ -z "$others" ]; then
  own=$(taskset -pc $$ | sed 's/.*: //')
  others=$(expand_cpus "$own" | grep -vxF -f <(printf '%s\n' "${sender_cpus[@]}") | paste -sd, -)
fi
[ -n "$others" ] || harness_fail "no cores left for the receiver and the feeder"

work=$(mktemp -d /tmp/korvanta-bench.XXXXXX)
harness_on_exit rm -rf -- "$work"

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

udp_bound() { ss -Huln "sport = :$1" | grep -q .; }
has_line() { grep -q "$2" "$1" 2>/dev/null; }
file_at_least() { [ "$(stat -c %s "$1" 2>/dev/null || echo 0)" -ge "$2" ]; }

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

  harness_start rpid taskset -c "$others" "$receiver" "$srt_port" "$dir/rx.ts" "${receiver_k[@]}" 2>"$dir/rx.err"
  if ! wait_until 5000 has_line "$dir/rx.err" '^listening'; then
    echo "bench: the receiver did not start: $(cat "$dir/rx.err")" >&2
    harness_stop "$rpid" KILL 1000
    return 1
  fi
  sender_command "$input" "$rate" "$contender" "$srt_port" "$udp_port" "$in_file" "$dir"
  harness_start spid taskset -c "$cpus" "${cmd[@]}" >"$dir/tx.out" 2>"$dir/tx.err"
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
        harness_start fpid taskset -c "$others" "$feeder" "$in_file" 127.0.0.1 "$udp_port" "$((rate * 1000000))" >"$dir/feeder.out" 2>&1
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
        harness_stop "$fpid" KILL 100
        expected=$(sed -n 's/^sent \([0-9]*\) bytes.*/\1/p' "$dir/feeder.out")
        # Everything fed is delivered within about one latency; korvanta
        # may end by itself meanwhile (its stall check), in order.
        [ -z "$expected" ] || wait_until $((korvanta_latency_ms + 8000)) file_at_least "$dir/rx.ts" "$expected" || true
      fi
      harness_stop "$spid" "$stop_signal" 15000
      ;;
    file)
      expected=$(stat -c %s "$reference")
      wait_until $(((input_seconds + 15) * 1000)) dead "$spid" || true
      harness_stop "$spid" "$stop_signal" 15000
      ;;
    x264)
      harness_stop "$spid" "$stop_signal" 15000
      ;;
  esac
  # The receiver ends when the sender closes; a sender that was killed
  # leaves it to libsrt's 5 s timeout.
  wait_until 8000 dead "$rpid" || true
  harness_stop "$rpid" INT 3000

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
  harness_forget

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

revision=$(harness_commit .)
echo "$(date -u +%Y-%m-%d), korvanta $revision, $(nproc --all) cores; senders on cores $cpus, receiver and feeder on $others; $rounds rounds, ${warmup} s warm-up, ${window} s window${key_length:+, AES-$((key_length * 8))}, korvanta's buffers of $korvanta_alignment packets" >"$out/settings.txt"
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
bash "$here/srt_sender_cpu_report.sh" "$out"

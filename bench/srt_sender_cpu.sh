#!/usr/bin/env bash
# Side-by-side CPU of korvanta and gst-launch-1.0 ... ! srtsink sending the same live stream.
#
#   bash bench/srt_sender_cpu.sh [KORVANTA_BINARY] [SECONDS] [KEY_LENGTH]
#
# With KEY_LENGTH (16, 24 or 32) both links are encrypted with the same
# passphrase and key length: korvanta with -k, srtsink with its passphrase
# and pbkeylen properties, each listener with the passphrase in its URI.
#
# Both senders run at the same time, each to its own srt-live-transmit
# listener on loopback that writes what it receives to a file (handing
# payloads over on arrival, so that the last ones are kept at the end). The
# pipeline is the same for both: a live test pattern, x264 at a fixed
# 4000 kbit/s (no element named venc_kbps, so korvanta does not adapt the
# bitrate) and mpegtsmux in 1316-byte units. Two pictures: 1280x720, where
# the encoder takes nearly all of the CPU, and 320x180 at the same bitrate,
# where the sending path weighs more. Prints the CPU seconds (user +
# system) of each sender, their ratio, the bytes each listener received and
# the CPU per MB (the two encoders do not produce exactly the same amount).
set -euo pipefail
cd "$(dirname "$0")/.."

korvanta=${1:-build/korvanta}
seconds=${2:-10}
key_length=${3:-}
[ -x "$korvanta" ] || { echo "bench: no korvanta binary at $korvanta (build it first)" >&2; exit 1; }

work=$(mktemp -d /tmp/korvanta-bench.XXXXXX)

passphrase=bench-passphrase-5e1d
listener_query=""
korvanta_k=()
srtsink_k=()
if [ -n "$key_length" ]; then
  ( umask 077; printf '%s\n%s\n' "$passphrase" "$key_length" >"$work/passphrase" )
  listener_query="&passphrase=$passphrase&pbkeylen=$key_length"
  korvanta_k=(-k "$work/passphrase")
  srtsink_k=(passphrase="$passphrase" pbkeylen="$key_length")
fi
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

udp_port_busy() { ss -Huln "sport = :$1" | grep -q .; }

# Starts srt-live-transmit on a free port writing to $1; prints the port.
start_listener() {
  local out=$1 port
  for _ in $(seq 1 20); do
    port=$((20000 + RANDOM % 40000))
    udp_port_busy "$port" && continue
    srt-live-transmit -q "srt://127.0.0.1:$port?mode=listener&tsbpdmode=false$listener_query" file://con >"$out" 2>/dev/null &
    local pid=$!
    for _ in $(seq 1 50); do udp_port_busy "$port" && break; sleep 0.1; done
    if udp_port_busy "$port" && kill -0 "$pid" 2>/dev/null; then
      echo "$port $pid"
      return 0
    fi
    kill "$pid" 2>/dev/null || true
  done
  return 1
}

# run_pair NAME WIDTH HEIGHT: one side-by-side run, one result block.
run_pair() {
  local name=$1 width=$2 height=$3
  local source_part="videotestsrc is-live=true pattern=smpte ! video/x-raw,width=$width,height=$height,framerate=30/1 ! x264enc tune=zerolatency speed-preset=veryfast bitrate=4000 key-int-max=60 ! h264parse ! mpegtsmux alignment=7"
  echo "$source_part ! appsink name=appsink sync=false" >"$work/$name.pipeline"

  local port_k lpid_k port_g lpid_g kpid gpid
  read -r port_k lpid_k < <(start_listener "$work/$name-korvanta.ts")
  pids+=("$lpid_k")
  read -r port_g lpid_g < <(start_listener "$work/$name-srtsink.ts")
  pids+=("$lpid_g")

  "$korvanta" "$work/$name.pipeline" 127.0.0.1 "$port_k" "${korvanta_k[@]}" 2>"$work/$name-korvanta.log" &
  kpid=$!
  pids+=("$kpid")
  # srtsink with korvanta's default latency and its pacing (maximum
  # bandwidth 0: relative to the measured input rate, 20 % overhead). With
  # srtsink's own default (no pacing) libsrt's send thread does less work.
  # shellcheck disable=SC2086
  gst-launch-1.0 -q $source_part ! srtsink uri="srt://127.0.0.1:$port_g?mode=caller&maxbw=0&oheadbw=20" \
    latency=2000 sync=false "${srtsink_k[@]}" \
    >"$work/$name-srtsink.log" 2>&1 &
  gpid=$!
  pids+=("$gpid")

  sleep "$seconds"

  local tck cpu_k cpu_g
  tck=$(getconf CLK_TCK)
  cpu_k=$(awk -v t="$tck" '{ printf "%.2f", ($14 + $15) / t }' "/proc/$kpid/stat")
  cpu_g=$(awk -v t="$tck" '{ printf "%.2f", ($14 + $15) / t }' "/proc/$gpid/stat")

  kill -INT "$kpid" "$gpid" 2>/dev/null || true
  wait "$kpid" 2>/dev/null || true
  wait "$gpid" 2>/dev/null || true
  for p in "$lpid_k" "$lpid_g"; do
    for _ in $(seq 1 30); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  pids=()

  local bytes_k bytes_g ratio
  bytes_k=$(stat -c %s "$work/$name-korvanta.ts")
  bytes_g=$(stat -c %s "$work/$name-srtsink.ts")
  ratio=$(awk -v a="$cpu_k" -v b="$cpu_g" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "n/a" }')

  echo "live stream ${width}x${height} 30 fps, x264 4000 kbit/s, mpegtsmux; $seconds s, side by side${key_length:+, AES-$((key_length * 8)) on both links}"
  per_mb() { awk -v c="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", c / (b / 1e6); else print "n/a" }'; }
  printf "  %-10s %10s %16s %14s\n" sender "CPU s" "bytes received" "CPU s per MB"
  printf "  %-10s %10s %16s %14s\n" korvanta "$cpu_k" "$bytes_k" "$(per_mb "$cpu_k" "$bytes_k")"
  printf "  %-10s %10s %16s %14s\n" srtsink "$cpu_g" "$bytes_g" "$(per_mb "$cpu_g" "$bytes_g")"
  echo "  CPU ratio korvanta/srtsink: $ratio; korvanta bytes % 1316 = $((bytes_k % 1316))"
}

run_pair hd 1280 720
run_pair small 320 180
echo "files: $work"

#!/usr/bin/env bash
# Soak: streams through the real pipeline, with the image overlay on, to a
# local SRT listener for a long time, sampling korvanta's resident set and
# open descriptors every few seconds. Not part of CI.
#   bench/soak.sh [-d SECONDS] [-i SECONDS] [-b BUILD_DIR] [-o CSV]
# -d run time (default 1800), -i sampling interval (default 10),
# -b build directory with korvanta (default build), -o samples file
# (default BUILD_DIR/soak-samples.csv).
# Verdict: resident set growth after the first minute under 1 MiB, and the
# same number of open descriptors at every sample after the first minute.
set -euo pipefail
# Paths given on the command line are the caller's; the defaults are the repository's.
caller_dir=$PWD
cd "$(dirname "$0")/.."
HARNESS_NAME=soak.sh
# shellcheck source=bench/harness.sh
source bench/harness.sh
from_caller() { case $1 in /*) echo "$1" ;; *) echo "$caller_dir/$1" ;; esac; }

duration=1800
interval=10
build=build
csv=""
while getopts "d:i:b:o:" opt; do
  case $opt in
    d) duration=$OPTARG ;;
    i) interval=$OPTARG ;;
    b) build=$(from_caller "$OPTARG") ;;
    o) csv=$(from_caller "$OPTARG") ;;
    *) exit 2 ;;
  esac
done
warmup=60
[ "$duration" -gt "$warmup" ] || { echo "run time must exceed the ${warmup} s warm-up" >&2; exit 2; }

# Absolute, since korvanta is started from a shell in another mount namespace.
build=$(realpath -- "$build")
bin=$build/korvanta
[ -x "$bin" ] || { echo "no $bin; build first" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "needs root: the overlay images go to /run, bound to a scratch directory" >&2; exit 2; }

work=$(mktemp -d /tmp/korvanta-soak-XXXXXX)
[ -n "$csv" ] || csv=$build/soak-samples.csv
harness_on_exit rm -rf "$work"

# A free UDP port: the listener binds port 0 when it can say which it got.
listener=$build/tests/srt_test_listener
if [ -x "$listener" ]; then
  harness_start listener_pid "$listener" --bind 127.0.0.1 --port 0 2>"$work/listener.err"
  for _ in $(seq 50); do
    grep -q "listening on " "$work/listener.err" && break
    sleep 0.1
  done
  port=$(sed -n 's/^listening on \([0-9]*\).*/\1/p' "$work/listener.err" | head -n 1)
else
  port=$((20000 + RANDOM % 20000))
  harness_start listener_pid srt-live-transmit -q "srt://127.0.0.1:$port?mode=listener" file://con >/dev/null 2>"$work/listener.err"
  sleep 1
fi
[ -n "$port" ] || { echo "listener did not start" >&2; cat "$work/listener.err" >&2; exit 1; }

# 720p30 test picture with the image overlay on top, H.264 with the bitrate
# under korvanta's control, MPEG-TS, an audio branch through the delay element.
cat >"$work/soak.pipeline" <<'PIPE'
videotestsrc is-live=true pattern=ball ! video/x-raw,width=1280,height=720,framerate=30/1 !
  identity name=ptsfixup ! gdkpixbufoverlay name=overlay ! videoconvert !
  x264enc name=venc_kbps tune=zerolatency speed-preset=ultrafast key-int-max=60 ! h264parse ! queue ! mux.
audiotestsrc is-live=true wave=sine ! audio/x-raw,rate=48000,channels=2 ! identity name=a_delay !
  audioconvert ! avenc_aac ! aacparse ! queue ! mux.
mpegtsmux name=mux alignment=7 ! appsink name=appsink sync=false
PIPE

mkdir -p "$work/run" "$work/etc-upper" "$work/etc-work"
# The shortest render interval, so the overlay renders and swaps its images
# four times a second; the interfaces come from this machine's sysfs.
printf '@update_ms = 500\n@layout = balken\n' >"$work/overlay.conf"
# korvanta reads and writes its overlay files at fixed paths: in a private
# mount namespace (same network) it gets a /run of its own and an /etc with
# this configuration layered over the real one.
unshare --mount sh -c "mount --make-rprivate / && mount --bind '$work/run' /run && \
  mount -t overlay overlay -o 'lowerdir=/etc,upperdir=$work/etc-upper,workdir=$work/etc-work' /etc && \
  cp '$work/overlay.conf' /etc/tarnvix-net-overlay.conf && \
  exec '$bin' '$work/soak.pipeline' 127.0.0.1 $port" 2>"$work/korvanta.err" &
korvanta_pid=$!
harness_own "$korvanta_pid"

echo "seconds,rss_kib,fds,images" >"$csv"
start=$(date +%s)
rss_at_warmup=""
fds_at_warmup=""
max_rss=0
fds_changed=0
while :; do
  sleep "$interval"
  t=$(( $(date +%s) - start ))
  if ! kill -0 "$korvanta_pid" 2>/dev/null; then
    echo "korvanta ended after ${t} s:" >&2
    cat "$work/korvanta.err" >&2
    exit 1
  fi
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$korvanta_pid/status")
  # A render holds a file open for a moment; a leaked descriptor stays. The
  # least of three looks 100 ms apart counts only those that stay.
  fds=""
  for _ in 1 2 3; do
    n=$(ls "/proc/$korvanta_pid/fd" | wc -l)
    [ -z "$fds" ] || [ "$n" -lt "$fds" ] && fds=$n
    sleep 0.1
  done
  images=$(ls "$work/run" | wc -l)
  echo "$t,$rss,$fds,$images" >>"$csv"
  if [ "$t" -ge "$warmup" ]; then
    if [ -z "$rss_at_warmup" ]; then
      rss_at_warmup=$rss
      fds_at_warmup=$fds
    fi
    [ "$rss" -gt "$max_rss" ] && max_rss=$rss
    [ "$fds" -eq "$fds_at_warmup" ] || fds_changed=1
  fi
  [ "$t" -lt "$duration" ] || break
done

kill -TERM "$korvanta_pid"
status=0
wait "$korvanta_pid" || status=$?
last=$(tail -n 1 "$csv")
last_rss=$(echo "$last" | cut -d, -f2)
growth=$((last_rss - rss_at_warmup))
peak_growth=$((max_rss - rss_at_warmup))
fd_values=$(awk -F, -v w="$warmup" 'NR > 1 && $1 >= w {print $3}' "$csv" | sort -un | tr '\n' ' ')
echo "soak: ${duration} s, sample every ${interval} s, samples in $csv"
echo "resident set at ${warmup} s: ${rss_at_warmup} KiB; at end: ${last_rss} KiB; growth ${growth} KiB; peak growth ${peak_growth} KiB"
echo "open descriptors after ${warmup} s: ${fd_values}"
echo "exit status after SIGTERM: $status"
verdict=0
[ "$peak_growth" -lt 1024 ] || { echo "FAIL: resident set grew by ${peak_growth} KiB after the warm-up" >&2; verdict=1; }
[ "$fds_changed" -eq 0 ] || { echo "FAIL: the number of open descriptors changed" >&2; verdict=1; }
[ "$status" -eq 0 ] || { echo "FAIL: korvanta ended with status $status" >&2; verdict=1; }
exit $verdict

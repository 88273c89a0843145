#!/usr/bin/env bash
# A capacity trace as bitrate_link.sh plays it: the run's opportunities, its capacity schedule, the flood's rate and the fixed rate.
#
#   bash bench/bitrate_link_trace.sh TRACE SCALE START_S END_S PREROLL_MS DURATION_S WINDOW_MS FLOOR_KBIT MAX_BPS LINK_UP
#
# Writes LINK_UP: the opportunities of the whole run, ms from the run's time
# zero, the trace (one line per opportunity to send one 1500-byte packet,
# its time in ms) cut to START_S..END_S (END_S -1: to its end), scaled and
# repeated to cover the run, from PREROLL_MS before time zero (when the
# senders connect) to 15 s past DURATION_S; a scale under 1 leaves out
# opportunities evenly, over 1 repeats them in place. Prints three lines:
# the schedule ("START:MBIT ..." per WINDOW_MS, an outage at FLOOR_KBIT,
# since htb takes no rate of 0), the flood's Mbit/s (1.5 times the highest
# 100 ms), and the fixed-rate sender's kbit/s (80 % of the mean capacity,
# each 100 ms counted up to MAX_BPS, as the use figures count it).
set -euo pipefail
[ $# -eq 10 ] || { sed -n '4p' "$0" >&2; exit 2; }
trace=$1 scale=$2 from=$3 to=$4 pre=$5 duration=$6 window=$7 floor=$8 max=$9 up=${10}
end=$((duration * 1000))

awk -v scale="$scale" -v from="$from" -v to="$to" -v pre="$pre" -v span="$((end + 15000))" '
  $1 ~ /^[0-9]+$/ {
    t = $1 + 0
    if (t < from * 1000 || (to >= 0 && t >= to * 1000)) next
    times[++n] = t - from * 1000
    next
  }
  NF > 0 { printf "bitrate_link.sh: trace line %d is not a time in ms: %s\n", FNR, $0 > "/dev/stderr"; bad = 1; exit 1 }
  END {
    if (bad) exit 1
    # as recorded, the trace repeats after its last time
    period = to >= 0 ? (to - from) * 1000 : times[n]
    if (n == 0 || period <= 0) { print "bitrate_link.sh: no opportunity in the trace (piece)" > "/dev/stderr"; exit 1 }
    credit = 0
    for (base = -period * int((pre + period - 1) / period); base < span; base += period)
      for (i = 1; i <= n && base + times[i] < span; i++) {
        if (base + times[i] < -pre) continue
        credit += scale
        for (; credit >= 1; credit -= 1) print base + times[i]
      }
  }' "$trace" > "$up"

# the capacity of each window from its opportunities, 1500 bytes each
awk -v w="$window" -v end="$end" -v floor="$floor" '
  $1 >= 0 && $1 < end { n[int($1 / w)]++ }
  END {
    out = ""
    for (k = 0; k * w < end; k++) {
      mbit = n[k] * 1500 * 8 / (w / 1000) / 1e6
      if (mbit < floor / 1000) mbit = floor / 1000
      out = out sprintf("%s%g:%.3f", k ? " " : "", k * w / 1000, mbit)
    }
    print out
  }' "$up"
awk -v end="$end" '
  $1 >= 0 && $1 < end { n[int($1 / 100)]++ }
  END { for (k in n) if (n[k] > top) top = n[k]; printf "%.1f\n", top * 1500 * 8 / 0.1 / 1e6 * 1.5 }' "$up"
awk -v end="$end" -v max="$max" '
  $1 >= 0 && $1 < end { n[int($1 / 100)]++ }
  END {
    for (k = 0; k * 100 < end; k++) { bps = n[k] * 1500 * 8 / 0.1; sum += bps < max ? bps : max }
    printf "%d\n", sum / (end / 100) / 1000 * 0.8
  }' "$up"

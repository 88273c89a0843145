#!/usr/bin/env bash
# Table and plot of one bitrate_link.sh run: per phase, each sender's use of the capacity, drops and settling.
#
#   [CONTROLLERS="buffer delivery"] [BEFORE=DIR] \
#     bash bench/bitrate_link_report.sh OUT "0:8 20:2 40:5" DURATION LATENCY_MS
#
# Reads OUT/NAME.csv (t_s,mbps,mbps_played,loss_total,drop_total,latency_ms,
# rtt_ms every 100 ms) and OUT/NAME_origin.csv (t_s,mbps_by_origin) for NAME
# each of CONTROLLERS and baseline, and OUT/offered.csv (a NAME_mbps column
# each). CONTROLLERS defaults to the names whose files are in OUT ("korvanta"
# in a run from before there were two). Per phase:
#   use      mean received rate over capacity, from 5 s after the phase
#            starts to its end (from 1 s for phases shorter than 10 s; "-"
#            for a phase shorter than that)
#   dropped  packets the receiver dropped as too late to play, counted by the
#            time they were sent (receiver time minus the SRT latency: a
#            packet is declared dropped when its play time has come); what
#            was sent in the last latency of the run is not known yet and
#            counts nowhere, so a phase that starts then has none
#   drop>1s  of those, sent from 1 s after the capacity change to the phase end
#   under    seconds from the change to the end of the first 100 ms from
#            which on the encoder's output, over the next second, is under
#            the new capacity; "-" when it never is in the phase, or for the
#            first phase. The encoder's output is the media the receiver got
#            by origin time plus the packets it dropped, by their send time.
#   climb    the same for the output, once under the capacity, reaching 80 %
#            of it over the next second; "-" when it does not in the phase.
#            Both only look at what was sent up to one SRT latency before the
#            end, which the receiver has played out: "na" for a change
#            later than one latency and a second before the end.
#   offer    as under, but for what the sender offered to the link
#            (OUT/offered.csv, the shaper's counters: sent, dropped, queued;
#            retransmissions included)
#   rtt      largest SRT RTT the receiver saw in the phase, ms
# Then one line per sender over the whole run: use from 1 s on (received
# bytes over the capacity up to the largest bitrate: sum of min(capacity,
# MAX_MBIT), MAX_MBIT default 8), the drops (the sum of the phases', each
# packet in exactly one) and libsrt's count of their bytes (srtsink and
# korvanta pack packets differently, so only bytes compare), the worst use
# over 10 s in which every 1 s of capacity is at least 2 Mbit/s ("-" when
# there is no such stretch) and when it starts, and for a controller the
# median and largest under and climb times over the phases that have them.
# With TRACE=1 (a capacity trace: a phase every 100 or 200 ms) the phase
# table, under and climb are left out and the drops are those sent from 0
# to one latency before the end.
# BEFORE, an earlier run of the same schedule, adds its first controller to the plot.
set -euo pipefail
OUT=$1
PHASES=$2
DURATION=$3
LATENCY_MS=${4:-2000}
PKT_BYTES=1316

if [ -z "${CONTROLLERS:-}" ]; then
  CONTROLLERS=""
  for name in korvanta buffer delivery; do
    [ -f "$OUT/$name.csv" ] && CONTROLLERS="$CONTROLLERS $name"
  done
fi
read -r -a NAMES <<< "$CONTROLLERS"
[ "${#NAMES[@]}" -gt 0 ] || { echo "bitrate_link_report.sh: no controller's files in $OUT" >&2; exit 1; }

phase_table() { # NAME
  awk -F, -v phases="$PHASES" -v duration="$DURATION" -v shift="$LATENCY_MS" -v pkt="$PKT_BYTES" -v name="$1" '
    BEGIN {
      n = split(phases, p, " ")
      for (i = 1; i <= n; i++) { split(p[i], f, ":"); start[i] = f[1] + 0; cap[i] = f[2] + 0 }
      start[n + 1] = duration
    }
    FNR == 1 {
      file++
      if (file == 2) for (i = 1; i <= NF; i++) if ($i == name "_mbps") col = i
      next
    }
    file == 1 { origin[int($1 * 10 + 0.5)] = $2 + 0; next }
    file == 2 { if (col) offer[int($1 * 10 + 0.5)] = $col + 0; next }
    {
      k = int($1 * 10 + 0.5)
      rate[k] = $2 + 0; drop[k] = $5 + 0; rtt[k] = $7 + 0
      if (k > last) last = k
    }
    # the drop counter at sample k, or at the last one there is before it
    function drops_at(k) {
      if (k > last) k = last
      while (k > 0 && !(k in drop)) k--
      return drop[k] + 0
    }
    END {
      # the sampler of the offered rate does not hit every 100 ms: a missing
      # sample is the one before it
      for (k = 1; k <= last; k++) if (!(k in offer)) offer[k] = offer[k - 1] + 0
      # encoder output per 100 ms by send time: delivered by origin + dropped
      lag = int(shift / 100 + 0.5)
      for (k = 1; k <= last; k++) {
        d = (k + lag in drop && k + lag - 1 in drop) ? drop[k + lag] - drop[k + lag - 1] : 0
        enc[k] = origin[k] + d * pkt * 8 / 0.1 / 1e6
      }
      for (i = 1; i <= n; i++) {
        k0 = int(start[i] * 10 + 0.5); k1 = int(start[i + 1] * 10 + 0.5)
        from = (start[i + 1] - start[i] >= 10) ? k0 + 50 : k0 + 10
        sum = 0; cnt = 0; maxrtt = 0
        for (k = k0 + 1; k <= k1 && k <= last; k++) {
          if (rtt[k] > maxrtt) maxrtt = rtt[k]
          if (k > from) { sum += rate[k]; cnt++ }
        }
        # drops by send time: the counter one latency later, never past the
        # last sample, so that the phases split the run without overlap
        d0 = drops_at(k0 + lag); d1 = drops_at(k0 + 10 + lag); dend = drops_at(k1 + lag)
        if (d1 > dend) d1 = dend
        under = "-"; climb = "-"; offered = "-"
        # a change in the last latency and second of the run cannot be judged
        if (i > 1 && k0 + 10 > last - lag) { under = "na"; climb = "na"; offered = "na" }
        else if (i > 1) {
          # what was sent in the last latency of the run has not been played yet
          for (k = k0 + 1; k <= k1 && k + 9 <= last - lag; k++) {
            w = 0; wo = 0; m = 0
            for (j = k; j < k + 10; j++) { w += enc[j]; wo += offer[j]; m++ }
            t = sprintf("%.1f", (k - k0) / 10)
            # the climb looks only at seconds that begin after the output went under
            if (under != "-" && climb == "-" && w / m >= 0.8 * cap[i]) climb = t
            if (under == "-" && w / m < cap[i]) under = t
            if (col && offered == "-" && wo / m < cap[i]) offered = t
          }
        }
        printf "%d %s %s %s %d %d %s %s %s %.0f\n", i, start[i], cap[i],
          cnt ? sprintf("%.0f%%", sum / cnt / cap[i] * 100) : "-", dend - d0, dend - d1, under, climb, offered, maxrtt
      }
    }' "$OUT/$1_origin.csv" "$OUT/offered.csv" "$OUT/$1.csv"
}

MAX_MBIT=${MAX_MBIT:-8}
# Whole-run figures of NAME: "USE DROPPED DROPPED_BYTES WORST10 WORST10_AT".
# Use from 1 s on: all received over all capacity up to MAX_MBIT, sample by
# sample. Drops by send time, from 0 to one latency before the end (the
# counter at its last sample less the one a latency after 0); bytes "-"
# from a receiver that did not count them. The worst 10 s: windows of 100
# samples from 1 s on, each 1 s mean capacity in it at least 2 Mbit/s.
run_figures() { # NAME
  awk -F, -v phases="$PHASES" -v max="$MAX_MBIT" -v shift="$LATENCY_MS" '
    BEGIN {
      n = split(phases, p, " ")
      for (i = 1; i <= n; i++) { split(p[i], f, ":"); s[i] = f[1] + 0; c[i] = f[2] + 0 }
      lag = int(shift / 100 + 0.5); i = 1
    }
    FNR == 1 { bytes_col = NF >= 8; next }
    {
      k = int($1 * 10 + 0.5)
      # sample t covers the 100 ms before t; phases are in order
      while (i < n && $1 > s[i + 1]) i++
      cap[k] = c[i]; rate[k] = $2 + 0; drop[k] = $5 + 0; dbytes[k] = $8 + 0
      if (k > last) last = k
    }
    END {
      for (k = 11; k <= last; k++) { got += rate[k]; all += (cap[k] < max ? cap[k] : max) }
      d0 = lag <= last ? lag : last
      worst = -1
      for (k = 11; k + 99 <= last; k++) {
        ok = 1
        for (j = k; j + 9 <= k + 99 && ok; j++) {
          m = 0; for (q = j; q < j + 10; q++) m += cap[q]
          if (m / 10 < 2) ok = 0
        }
        if (!ok) continue
        g = 0; a = 0
        for (j = k; j <= k + 99; j++) { g += rate[j]; a += (cap[j] < max ? cap[j] : max) }
        if (a > 0 && (worst < 0 || g / a < worst)) { worst = g / a; at = (k - 1) / 10 }
      }
      printf "%.3f %d %s %s %s\n", all ? got / all : 0, drop[last] - drop[d0],
        bytes_col ? sprintf("%d", dbytes[last] - dbytes[d0]) : "-",
        worst < 0 ? "-" : sprintf("%.3f", worst), worst < 0 ? "-" : sprintf("%.1f", at)
    }' "$OUT/$1.csv"
}

for name in "${NAMES[@]}" baseline; do
  [ "${TRACE:-0}" = 1 ] || phase_table "$name" > "$OUT/$name.phases"
done

if [ "${TRACE:-0}" = 1 ]; then
  echo "Capacity: a trace in $(($(wc -w <<< "$PHASES"))) windows, mean $(awk -v phases="$PHASES" -v d="$DURATION" -v max="$MAX_MBIT" '
    BEGIN {
      n = split(phases, p, " ")
      for (i = 1; i <= n; i++) { split(p[i], f, ":"); s[i] = f[1] + 0; c[i] = f[2] + 0 }
      s[n + 1] = d
      for (i = 1; i <= n; i++) { all += c[i] * (s[i + 1] - s[i]); capped += (c[i] < max ? c[i] : max) * (s[i + 1] - s[i]) }
      printf "%.2f Mbit/s (%.2f up to %s Mbit/s)", all / d, capped / d, max
    }'), end ${DURATION} s"
  echo
  for name in "${NAMES[@]}" baseline; do
    read -r use dropped dbytes worst at <<< "$(run_figures "$name")"
    awk -v name="$name" -v use="$use" -v d="$dropped" -v b="$dbytes" -v w="$worst" -v at="$at" -v max="$MAX_MBIT" 'BEGIN {
      printf "%s whole run: use %.0f%% (of capacity up to %s Mbit/s), dropped %d (%s bytes); worst 10 s at 2 Mbit/s or more: %s\n",
        name, use * 100, max, d, b, w == "-" ? "none" : sprintf("%.0f%% from %s s", w * 100, at) }'
  done
else
echo "Capacity: $PHASES (start s:Mbit/s), end ${DURATION} s"
# one column group per controller, then the baseline's
header1=$(printf '%-13s %-4s' "" "")
header2=$(printf '%-13s %-4s' phase Mbit)
for name in "${NAMES[@]}"; do
  header1+=$(printf ' | %-46s' "$name (adaptive)")
  header2+=$(printf ' | %5s %7s %7s %5s %5s %5s %5s' use dropped 'drop>1s' under climb offer rtt)
done
header1+=$(printf ' | %s' "baseline (fixed ${BASELINE_KBPS:-6000} kbit/s)")
header2+=$(printf ' | %5s %7s %7s %5s' use dropped 'drop>1s' rtt)
printf '\n%s\n%s\n' "$header1" "$header2"
files=()
for name in "${NAMES[@]}" baseline; do files+=("$OUT/$name.phases"); done
paste -d" " "${files[@]}" | awk -v duration="$DURATION" -v groups="${#NAMES[@]}" '
  { s[NR] = $2; line[NR] = $0 }
  END {
    for (r = 1; r <= NR; r++) {
      split(line[r], f, " ")
      e = r < NR ? s[r + 1] : duration
      out = sprintf("%-13s %-4s", sprintf("%.1f-%.1f s", f[2], e), f[3])
      for (g = 0; g < groups; g++) {
        b = g * 10
        out = out sprintf(" | %5s %7d %7d %5s %5s %5s %5d", f[b + 4], f[b + 5], f[b + 6], f[b + 7], f[b + 8], f[b + 9], f[b + 10])
      }
      b = groups * 10
      out = out sprintf(" | %5s %7d %7d %5d", f[b + 4], f[b + 5], f[b + 6], f[b + 10])
      print out
    }
  }'

echo
for name in "${NAMES[@]}" baseline; do
  read -r use _ dbytes worst at <<< "$(run_figures "$name")"
  awk -v name="$name" -v use="$use" -v dbytes="$dbytes" -v worst="$worst" -v at="$at" '
    function median(a, m,    i, j, t) {
      for (i = 2; i <= m; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
      return m == 0 ? "-" : (m % 2 ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2)
    }
    {
      dropped += $5; late += $6
      if ($1 > 1 && $7 != "-" && $7 != "na") { u[++nu] = $7 + 0; if ($7 + 0 > umax) umax = $7 + 0 }
      if ($1 > 1 && $7 == "-") nounder++
      if ($1 > 1 && $8 != "-" && $8 != "na") { c[++nc] = $8 + 0; if ($8 + 0 > cmax) cmax = $8 + 0 }
      if ($1 > 1 && $8 == "-") noclimb++
    }
    END {
      printf "%s whole run: use %.0f%%, dropped %d (%s bytes), from 1 s after a change %d", name, use * 100, dropped, dbytes, late
      # a fixed rate has no under or climb of its own
      if (name != "baseline")
        printf "; under: median %s s, max %s s, never %d; climb to 80%%: median %s s, max %s s, never %d",
          median(u, nu), nu ? umax : "-", nounder + 0, median(c, nc), nc ? cmax : "-", noclimb + 0
      printf "; worst 10 s at 2 Mbit/s or more: %s\n", worst == "-" ? "none" : sprintf("%.0f%% from %s s", worst * 100, at)
    }' "$OUT/$name.phases"
done
fi

if ! command -v gnuplot >/dev/null; then
  echo "gnuplot not installed: no plot (apt-get install gnuplot-nox)"
  exit 0
fi

color() {
  case $1 in
    buffer|korvanta) echo "#1f77b4" ;;
    delivery) echo "#2ca02c" ;;
    *) echo "#9467bd" ;;
  esac
}
# the column of a trace file whose header is $2, or nothing
trace_column() { head -1 "$1" | tr , '\n' | awk -v want="$2" '$0 == want { print NR; exit }'; }

rates="\"$OUT/capacity.csv\" using 1:2 with steps lw 3 lc rgb \"#333333\" title \"capacity\""
drops=""
traces=""
for name in "${NAMES[@]}"; do
  c=$(color "$name")
  rates+=", \"$OUT/$name.csv\" using 1:2 every ::1 with lines lw 1.5 lc rgb \"$c\" title \"$name (received)\""
  rates+=", \"$OUT/${name}_origin.csv\" using 1:2 every ::1 with lines dt 3 lc rgb \"$c\" title \"$name encoder, delivered by send time\""
  drops+="\"$OUT/$name.csv\" using (\$1-$LATENCY_MS/1000.0):5 every ::1 with lines lw 2 lc rgb \"$c\" title \"$name dropped\", "
  trace=$OUT/${name}_trace.csv
  if [ -f "$trace" ]; then
    applied=$(trace_column "$trace" applied)
    # the send buffer level, under either controller's name for it
    bs=$(trace_column "$trace" bs)
    [ -n "$bs" ] || bs=$(trace_column "$trace" snd_data)
    [ -n "$applied" ] && traces+="\"$trace\" using 1:(\$$applied/1e6) every ::1 with steps lw 1.5 lc rgb \"$c\" title \"$name applied bitrate\", "
    [ -n "$bs" ] && traces+="\"$trace\" using 1:$bs every ::1 axes x1y2 with lines dt 2 lc rgb \"$c\" title \"$name send buffer\", "
  fi
done
rates+=", \"$OUT/baseline.csv\" using 1:2 every ::1 with lines lw 1 lc rgb \"#d62728\" title \"baseline (received)\""
drops+="\"$OUT/baseline.csv\" using (\$1-$LATENCY_MS/1000.0):5 every ::1 with lines lw 2 lc rgb \"#d62728\" title \"baseline dropped\""
if [ -n "${BEFORE:-}" ]; then
  for name in korvanta buffer delivery; do
    if [ -f "$BEFORE/$name.csv" ]; then
      rates+=", \"$BEFORE/$name.csv\" using 1:2 every ::1 with lines lw 1.5 lc rgb \"#ff7f0e\" title \"$name before (received)\""
      drops+=", \"$BEFORE/$name.csv\" using (\$1-$LATENCY_MS/1000.0):5 every ::1 with lines lw 2 lc rgb \"#ff7f0e\" title \"$name before dropped\""
      break
    fi
  done
fi
trace_panel=0
[ -n "$traces" ] && trace_panel=1
gnuplot <<GNUPLOT
set terminal pngcairo size 1200,$((800 + 350 * trace_panel)) font "Sans,10"
set output "$OUT/bitrate_link.png"
set datafile separator ","
set key top right
set multiplot layout $((2 + trace_panel)),1
set title "Received rate over a shaped link (${DELAY_MS:-40} ms each way): korvanta ${NAMES[*]} vs fixed ${BASELINE_KBPS:-6000} kbit/s"
set ylabel "Mbit/s"
set xrange [0:$DURATION]
set yrange [0:$([ "${TRACE:-0}" = 1 ] && echo 16 || echo 12)]
set grid
plot $rates
set title "Packets dropped at the receiver as too late, by send time"
set ylabel "packets (total)"
set yrange [0:*]
plot $drops
if ($trace_panel) {
  set title "korvanta controller traces: bitrate and send buffer"
  set ylabel "Mbit/s"
  set y2label "packets"
  set y2tics
  set yrange [0:9]
  set y2range [0:*]
  plot ${traces%, }
}
unset multiplot
GNUPLOT
echo "plot: $OUT/bitrate_link.png"

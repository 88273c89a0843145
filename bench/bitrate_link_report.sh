#!/usr/bin/env bash
# Table and plot of one bitrate_link.sh run: per phase, each sender's use of the capacity, drops and settling.
#
#   [BEFORE=DIR] bash bench/bitrate_link_report.sh OUT "0:8 20:2 40:5" DURATION LATENCY_MS
#
# Reads OUT/NAME.csv (t_s,mbps,mbps_played,loss_total,drop_total,latency_ms,
# rtt_ms every 100 ms) and OUT/NAME_origin.csv (t_s,mbps_by_origin) for NAME
# korvanta and baseline, and OUT/offered.csv. Per phase:
#   use      mean received rate over capacity, from 5 s after the phase
#            starts to its end (from 1 s for phases shorter than 10 s)
#   dropped  packets the receiver dropped as too late to play, counted by the
#            time they were sent (receiver time minus the SRT latency: a
#            packet is declared dropped when its play time has come)
#   drop>1s  of those, sent from 1 s after the capacity change to the phase end
#   under    seconds from the change to the end of the first 100 ms from
#            which on the encoder's output, over the next second, is under
#            the new capacity; "-" when it never is in the phase, or for the
#            first phase. The encoder's output is the media the receiver got
#            by origin time plus the packets it dropped, by their send time.
#   climb    the same for the output, once under the capacity, reaching 80 %
#            of it over the next second; "-" when it does not in the phase.
#            Both only look at what was sent up to one SRT latency before the
#            end, which the receiver has played out.
#   offer    as under, but for what the sender offered to the link
#            (OUT/offered.csv, the shaper's counters: sent, dropped, queued;
#            retransmissions included)
#   rtt      largest SRT RTT the receiver saw in the phase, ms
# Then one line per sender over the whole run: use from 1 s on (received
# bytes over capacity), the drops, and for the encoder the median and largest
# under and climb times over the phases that have them.
# BEFORE, an earlier run of the same schedule, adds its korvanta to the plot.
set -euo pipefail
OUT=$1
PHASES=$2
DURATION=$3
LATENCY_MS=${4:-2000}
PKT_BYTES=1316

phase_table() { # NAME COLUMN_OF_OFFERED
  awk -F, -v phases="$PHASES" -v duration="$DURATION" -v shift="$LATENCY_MS" -v pkt="$PKT_BYTES" '
    BEGIN {
      n = split(phases, p, " ")
      for (i = 1; i <= n; i++) { split(p[i], f, ":"); start[i] = f[1] + 0; cap[i] = f[2] + 0 }
      start[n + 1] = duration
    }
    FNR == 1 { file++; next }
    file == 1 { origin[int($1 * 10 + 0.5)] = $2 + 0; next }
    file == 2 { offer[int($1 * 10 + 0.5)] = $col + 0; next }
    {
      k = int($1 * 10 + 0.5)
      rate[k] = $2 + 0; drop[k] = $5 + 0; rtt[k] = $7 + 0
      if (k > last) last = k
    }
    END {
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
        # drops by send time: the counter one latency later
        d0 = drop[k0 + lag] + 0; d1 = drop[k0 + 10 + lag] + 0; dend = (k1 + lag in drop) ? drop[k1 + lag] : drop[last]
        if (d1 > dend) d1 = dend
        under = "-"; climb = "-"; offered = "-"
        if (i > 1) {
          # what was sent in the last latency of the run has not been played yet
          for (k = k0 + 1; k <= k1 && k + 9 <= last - lag; k++) {
            w = 0; wo = 0; m = 0
            for (j = k; j < k + 10; j++) { w += enc[j]; wo += offer[j]; m++ }
            t = sprintf("%.1f", (k - k0) / 10)
            # the climb looks only at seconds that begin after the output went under
            if (under != "-" && climb == "-" && w / m >= 0.8 * cap[i]) climb = t
            if (under == "-" && w / m < cap[i]) under = t
            if (offered == "-" && wo / m < cap[i]) offered = t
          }
        }
        printf "%d %s %s %.3f %d %d %s %s %s %.0f\n", i, start[i], cap[i], cnt ? sum / cnt / cap[i] : 0,
          dend - d0, dend - d1, under, climb, offered, maxrtt
      }
    }' col="$2" "$OUT/$1_origin.csv" "$OUT/offered.csv" "$OUT/$1.csv"
}

# use from 1 s on: all received over all capacity, sample by sample
run_use() { # NAME
  awk -F, -v phases="$PHASES" '
    BEGIN { n = split(phases, p, " "); for (i = 1; i <= n; i++) { split(p[i], f, ":"); s[i] = f[1] + 0; c[i] = f[2] + 0 } }
    FNR == 1 { next }
    $1 > 1 {
      cap = c[1]; for (i = 1; i <= n; i++) if ($1 > s[i]) cap = c[i]
      got += $2; all += cap
    }
    END { printf "%.3f\n", all ? got / all : 0 }' "$OUT/$1.csv"
}

phase_table korvanta 2 > "$OUT/korvanta.phases"
phase_table baseline 3 > "$OUT/baseline.phases"

echo "Capacity: $PHASES (start s:Mbit/s), end ${DURATION} s"
printf '\n%-13s %-4s | %-46s | %-25s\n' "" "" "korvanta (adaptive)" "baseline (fixed ${BASELINE_KBPS:-6000} kbit/s)"
printf '%-13s %-4s | %5s %7s %7s %5s %5s %5s %5s | %5s %7s %7s %5s\n' \
  phase Mbit use dropped 'drop>1s' under climb offer rtt use dropped 'drop>1s' rtt
paste -d" " "$OUT/korvanta.phases" "$OUT/baseline.phases" | awk -v duration="$DURATION" '
  { s[NR] = $2; line[NR] = $0 }
  END {
    for (r = 1; r <= NR; r++) {
      split(line[r], f, " ")
      e = r < NR ? s[r + 1] : duration
      printf "%-13s %-4s | %4.0f%% %7d %7d %5s %5s %5s %5d | %4.0f%% %7d %7d %5d\n",
        sprintf("%.1f-%.1f s", f[2], e), f[3], f[4] * 100, f[5], f[6], f[7], f[8], f[9], f[10],
        f[14] * 100, f[15], f[16], f[20]
    }
  }'

echo
for name in korvanta baseline; do
  awk -v name="$name" -v use="$(run_use "$name")" '
    function median(a, m,    i, j, t) {
      for (i = 2; i <= m; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
      return m == 0 ? "-" : (m % 2 ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2)
    }
    {
      dropped += $5; late += $6
      if ($1 > 1 && $7 != "-") { u[++nu] = $7 + 0; if ($7 + 0 > umax) umax = $7 + 0 }
      if ($1 > 1 && $7 == "-") nounder++
      if ($1 > 1 && $8 != "-") { c[++nc] = $8 + 0; if ($8 + 0 > cmax) cmax = $8 + 0 }
      if ($1 > 1 && $8 == "-") noclimb++
    }
    END {
      printf "%s whole run: use %.0f%%, dropped %d, from 1 s after a change %d", name, use * 100, dropped, late
      # a fixed rate has no under or climb of its own
      if (name == "korvanta")
        printf "; under: median %s s, max %s s, never %d; climb to 80%%: median %s s, max %s s, never %d",
          median(u, nu), nu ? umax : "-", nounder, median(c, nc), nc ? cmax : "-", noclimb
      printf "\n"
    }' "$OUT/$name.phases"
done

if command -v gnuplot >/dev/null; then
  before_lines=""
  if [ -n "${BEFORE:-}" ] && [ -f "$BEFORE/korvanta.csv" ]; then
    before_lines=", \"$BEFORE/korvanta.csv\" using 1:2 every ::1 with lines lw 1.5 lc rgb \"#ff7f0e\" title \"korvanta before (received)\""
    before_drops=", \"$BEFORE/korvanta.csv\" using (\$1-$LATENCY_MS/1000.0):5 every ::1 with lines lw 2 lc rgb \"#ff7f0e\" title \"korvanta before dropped\""
  fi
  trace_panel=0
  [ -f "$OUT/korvanta_trace.csv" ] && trace_panel=1
  gnuplot <<EOF
set terminal pngcairo size 1200,$((800 + 350 * trace_panel)) font "Sans,10"
set output "$OUT/bitrate_link.png"
set datafile separator ","
set key top right
set multiplot layout $((2 + trace_panel)),1
set title "Received rate over a shaped link (${DELAY_MS:-40} ms each way): korvanta adaptive vs fixed ${BASELINE_KBPS:-6000} kbit/s"
set ylabel "Mbit/s"
set xrange [0:$DURATION]
set yrange [0:12]
set grid
plot "$OUT/capacity.csv" using 1:2 with steps lw 3 lc rgb "#333333" title "capacity", \
     "$OUT/korvanta.csv" using 1:2 every ::1 with lines lw 1.5 lc rgb "#1f77b4" title "korvanta (received)", \
     "$OUT/korvanta_origin.csv" using 1:2 every ::1 with lines dt 3 lc rgb "#1f77b4" title "korvanta encoder, delivered by send time", \
     "$OUT/baseline.csv" using 1:2 every ::1 with lines lw 1 lc rgb "#d62728" title "baseline (received)" $before_lines
set title "Packets dropped at the receiver as too late, by send time"
set ylabel "packets (total)"
set yrange [0:*]
plot "$OUT/korvanta.csv" using (\$1-$LATENCY_MS/1000.0):5 every ::1 with lines lw 2 lc rgb "#1f77b4" title "korvanta dropped", \
     "$OUT/baseline.csv" using (\$1-$LATENCY_MS/1000.0):5 every ::1 with lines lw 2 lc rgb "#d62728" title "baseline dropped" ${before_drops:-}
if ($trace_panel) {
  set title "korvanta controller trace: bitrate and send buffer"
  set ylabel "Mbit/s"
  set y2label "packets"
  set y2tics
  set yrange [0:9]
  set y2range [0:*]
  plot "$OUT/korvanta_trace.csv" using 1:(\$25/1e6) every ::1 with steps lw 1.5 lc rgb "#1f77b4" title "applied bitrate", \
       "$OUT/korvanta_trace.csv" using 1:4 every ::1 axes x1y2 with lines lc rgb "#2ca02c" title "send buffer", \
       "$OUT/korvanta_trace.csv" using 1:17 every ::1 axes x1y2 with lines dt 2 lc rgb "#9467bd" title "reset limit", \
       "$OUT/korvanta_trace.csv" using 1:18 every ::1 axes x1y2 with lines dt 3 lc rgb "#8c564b" title "fast decrease limit"
}
unset multiplot
EOF
  echo "plot: $OUT/bitrate_link.png"
else
  echo "gnuplot not installed: no plot (apt-get install gnuplot-nox)"
fi

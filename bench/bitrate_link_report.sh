#!/usr/bin/env bash
# Table and plot of one bitrate_link.sh run: per phase, each sender's use of the capacity, losses and settling.
#
#   bash bench/bitrate_link_report.sh OUT "0:8 20:2 40:5" DURATION LATENCY_MS
#
# Reads OUT/korvanta.csv and OUT/baseline.csv (t_s,mbps,mbps_played,
# loss_total,drop_total,latency_ms,rtt_ms every 100 ms). The received rate is
# what arrived from the network. Per phase:
#   use      mean received rate over capacity in the steady part (from 5 s
#            after the phase starts to its end)
#   lost     packets the receiver counted lost during the phase (SRT loss
#            reports; most are recovered by retransmission)
#   dropped  packets the receiver dropped as too late to play, counted by the
#            time they were sent (receiver time minus the SRT latency: a
#            packet is declared dropped when its play time has come)
#   drop>1s  of those, sent from 1 s after the capacity change to the phase end
#   settle   seconds from the capacity change until the received rate over
#            the last second (of samples after the change) is under 95 % of
#            the new capacity: the link is no longer kept full by a backlog;
#            "-" when it never is, or for the first phase
#   rtt max  largest SRT RTT the receiver saw in the phase, ms
#   offer    seconds from the capacity change until what the sender offers to
#            the link (OUT/offered.csv, from the shaper's counters: sent,
#            dropped and queued) is, over the last second, under the new
#            capacity; "-" as for settle
set -euo pipefail
OUT=$1
PHASES=$2
DURATION=$3
LATENCY_MS=${4:-2000}

phase_table() { # FILE
  awk -F, -v phases="$PHASES" -v duration="$DURATION" -v shift="$LATENCY_MS" '
    BEGIN {
      n = split(phases, p, " ")
      for (i = 1; i <= n; i++) { split(p[i], f, ":"); start[i] = f[1]; cap[i] = f[2] }
      start[n + 1] = duration
    }
    NR == 1 { next }
    {
      t = $1 + 0; rate[NR] = $2 + 0; ts[NR] = t; loss[NR] = $4 + 0; drop[NR] = $5 + 0; rtt[NR] = $7 + 0
      rows = NR
    }
    END {
      for (i = 1; i <= n; i++) {
        sum = 0; cnt = 0; l0 = 0; d0 = 0; d1 = -1; l1 = 0; dend = 0; settle = "-"; maxrtt = 0
        for (k = 2; k <= rows; k++) {
          t = ts[k]
          sent = t - shift / 1000  # when the packets dropped now were sent
          if (sent <= start[i]) d0 = drop[k]
          if (sent <= start[i] + 1) d1 = drop[k]
          if (sent > start[i] && sent <= start[i + 1]) dend = drop[k]
          if (t <= start[i]) l0 = loss[k]
          if (t <= start[i] || t > start[i + 1]) continue
          l1 = loss[k]
          if (rtt[k] > maxrtt) maxrtt = rtt[k]
          if (t > start[i] + 5) { sum += rate[k]; cnt++ }
          if (i > 1 && settle == "-") {
            # mean over the last second, but only of samples after the change
            win = 0; m = 0
            for (j = k; j >= 2 && j > k - 10 && ts[j] > start[i]; j--) { win += rate[j]; m++ }
            if (m > 0 && win / m < 0.95 * cap[i]) settle = sprintf("%.1f", t - start[i])
          }
        }
        if (d1 < 0) d1 = d0
        if (dend < d1) dend = d1
        printf "%d %s %.3f %d %d %d %s %.0f\n", i, cap[i], cnt ? sum / cnt / cap[i] : 0, l1 - l0, dend - d0, dend - d1, settle, maxrtt
      }
    }' "$1"
}

offer_settle() { # COLUMN of offered.csv
  awk -F, -v phases="$PHASES" -v col="$1" '
    BEGIN { n = split(phases, p, " "); for (i = 1; i <= n; i++) { split(p[i], f, ":"); start[i] = f[1]; cap[i] = f[2] } }
    NR == 1 { next }
    { ts[NR] = $1 + 0; r[NR] = $col + 0; rows = NR }
    END {
      for (i = 1; i <= n; i++) {
        settle = "-"
        for (k = 2; i > 1 && k <= rows && settle == "-"; k++) {
          if (ts[k] <= start[i] || (i < n && ts[k] > start[i + 1])) continue
          w = 0; m = 0
          for (j = k; j >= 2 && j > k - 10 && ts[j] > start[i]; j--) { w += r[j]; m++ }
          if (w / m < cap[i]) settle = sprintf("%.1f", ts[k] - start[i])
        }
        print settle
      }
    }' "$OUT/offered.csv"
}

phase_table "$OUT/korvanta.csv" | paste -d' ' - <(offer_settle 2) > "$OUT/korvanta.phases"
phase_table "$OUT/baseline.csv" | paste -d' ' - <(offer_settle 3) > "$OUT/baseline.phases"

echo "Capacity: $PHASES (start s:Mbit/s), end ${DURATION} s"
printf '\n%-10s %-4s | %-44s | %-44s\n' "" "" "korvanta (adaptive)" "baseline (fixed ${BASELINE_KBPS:-6000} kbit/s)"
printf '%-10s %-4s | %5s %6s %7s %7s %6s %5s %5s | %5s %6s %7s %7s %6s %5s %5s\n' \
  phase Mbit use lost dropped 'drop>1s' settle offer rtt use lost dropped 'drop>1s' settle offer rtt
join "$OUT/korvanta.phases" "$OUT/baseline.phases" | awk -v phases="$PHASES" -v duration="$DURATION" '
  BEGIN { n = split(phases, p, " "); for (i = 1; i <= n; i++) { split(p[i], f, ":"); s[i] = f[1] } s[n + 1] = duration }
  {
    printf "%-10s %-4s | %4.0f%% %6d %7d %7d %6s %5s %5d | %4.0f%% %6d %7d %7d %6s %5s %5d\n",
      sprintf("%d-%d s", s[$1], s[$1 + 1]), $2, $3 * 100, $4, $5, $6, $7, $9, $8, $11 * 100, $12, $13, $14, $15, $17, $16
  }'

echo
awk -v phases="$PHASES" '
  BEGIN { n = split(phases, p, " "); for (i = 1; i <= n; i++) { split(p[i], f, ":"); cap[i] = f[2] } }
  {
    if ($1 > 1 && cap[$1] < cap[$1 - 1]) late += $6
    if ($3 < 0.8) { low = low sprintf(" phase %d (%.0f%%)", $1, $3 * 100) }
  }
  END {
    printf "korvanta goals: dropped from 1 s after a capacity drop: %d (goal 0) %s\n", late, late == 0 ? "met" : "MISSED"
    printf "korvanta goals: steady use of capacity >= 80%% in every phase: %s\n", low == "" ? "met" : "MISSED:" low
  }' "$OUT/korvanta.phases"

if command -v gnuplot >/dev/null; then
  gnuplot <<EOF
set terminal pngcairo size 1200,800 font "Sans,10"
set output "$OUT/bitrate_link.png"
set datafile separator ","
set key top right
set multiplot layout 2,1
set title "Received rate over a shaped link (${DELAY_MS:-40} ms each way): korvanta adaptive vs fixed ${BASELINE_KBPS:-6000} kbit/s"
set ylabel "Mbit/s"
set xrange [0:$DURATION]
set yrange [0:12]
set grid
plot "$OUT/capacity.csv" using 1:2 with steps lw 3 lc rgb "#333333" title "capacity", \
     "$OUT/korvanta.csv" using 1:2 every ::1 with lines lw 1.5 lc rgb "#1f77b4" title "korvanta", \
     "$OUT/baseline.csv" using 1:2 every ::1 with lines lw 1 lc rgb "#d62728" title "baseline", \
     "$OUT/offered.csv" using 1:2 every ::1 with lines dt 3 lc rgb "#1f77b4" title "korvanta offered", \
     "$OUT/korvanta.csv" using (\$1-$LATENCY_MS/1000.0):3 every ::1 with lines lw 1 lc rgb "#2ca02c" title "korvanta media delivered, by send time", \
     "$OUT/offered.csv" using 1:3 every ::1 with lines dt 3 lc rgb "#d62728" title "baseline offered"
set title "Receiver-side SRT counters"
set ylabel "packets dropped (total)"
set y2label "RTT ms"
set yrange [0:*]
set y2range [0:*]
set y2tics
plot "$OUT/korvanta.csv" using (\$1-$LATENCY_MS/1000.0):5 every ::1 with lines lw 2 lc rgb "#1f77b4" title "korvanta dropped (by send time)", \
     "$OUT/baseline.csv" using (\$1-$LATENCY_MS/1000.0):5 every ::1 with lines lw 2 lc rgb "#d62728" title "baseline dropped (by send time)", \
     "$OUT/korvanta.csv" using 1:7 every ::1 axes x1y2 with lines dt 2 lc rgb "#1f77b4" title "korvanta RTT", \
     "$OUT/baseline.csv" using 1:7 every ::1 axes x1y2 with lines dt 2 lc rgb "#d62728" title "baseline RTT"
unset multiplot
EOF
  echo "plot: $OUT/bitrate_link.png"
else
  echo "gnuplot not installed: no plot (apt-get install gnuplot-nox)"
fi

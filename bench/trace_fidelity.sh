#!/usr/bin/env bash
# How faithfully an emulated link followed its capacity trace: a saturating flood's arrivals against the trace's bytes.
#
#   bash bench/trace_fidelity.sh LINK_UP FLOOD_CSV DELAY_MS DURATION
#
# LINK_UP is the run's trace as bitrate_link.sh plays it (one line per
# 1500-byte opportunity, ms from the run's time zero), FLOOD_CSV what
# udp_flood's sink counted (t_ms,bytes per 10 ms of arrival, headers
# included). The arrivals, DELAY_MS earlier, are what left the bottleneck.
# From 2 s to 1 s before the end, per window of 100 ms, 200 ms and 1 s:
#   windows   how many have at least one opportunity
#   median, p90, max
#             of |sent - trace| / trace over those windows, in percent
#   sent      all bytes sent over all the trace's, in percent
#   empty     of the windows without an opportunity, how many carried bytes
# bitrate_link.sh -c flood runs it at the end of a flood run.
set -euo pipefail
[ $# -eq 4 ] || { sed -n '3,17p' "$0" >&2; exit 2; }
LINK_UP=$1
FLOOD_CSV=$2
DELAY_MS=$3
DURATION=$4

echo "Link against the trace, from 2 s to $((DURATION - 1)) s (the flood's arrivals ${DELAY_MS} ms earlier):"
printf '%-8s %8s %9s %9s %9s %8s %7s\n' window windows 'median %' 'p90 %' 'max %' 'sent %' empty
for window in 100 200 1000; do
  awk -v w="$window" -v delay="$DELAY_MS" -v from=2000 -v to="$(((DURATION - 1) * 1000))" '
    function sort(a, m,    i, j, t) {
      for (i = 2; i <= m; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    }
    FNR == 1 { file++ }
    file == 1 { if ($1 >= from && $1 < to) trace[int(($1 - from) / w)] += 1500; next }
    FNR == 1 { next }
    {
      t = $1 - delay
      if (t >= from && t < to) sent[int((t - from) / w)] += $2
    }
    END {
      windows = int((to - from) / w)
      for (k = 0; k < windows; k++) {
        all_trace += trace[k]; all_sent += sent[k]
        if (trace[k] > 0) err[++n] = (sent[k] > trace[k] ? sent[k] - trace[k] : trace[k] - sent[k]) / trace[k] * 100
        else { empty++; if (sent[k] > 0) leaked++ }
      }
      sort(err, n)
      # the nearest-rank percentiles
      p50 = int((n + 1) / 2); p90 = int(n * 0.9); if (p90 < n * 0.9) p90++
      printf "%-8s %8d %9.1f %9.1f %9.1f %8.1f %7s\n", w " ms", n, n ? err[p50] : 0, n ? err[p90] : 0, n ? err[n] : 0,
        all_trace ? all_sent / all_trace * 100 : 0, (leaked + 0) "/" (empty + 0)
    }' FS=" " "$LINK_UP" FS="," "$FLOOD_CSV"
done

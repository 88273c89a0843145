#!/usr/bin/env bash
# The tables and the plot of bench/srt_sender_cpu.sh from the results of a run.
#
#   bash bench/srt_sender_cpu_report.sh OUT_DIR
#
# Reads OUT_DIR/results.csv (a row per run), OUT_DIR/threads.csv (per thread
# name on x264) and OUT_DIR/settings.txt (the run's line); writes
# OUT_DIR/table.md and OUT_DIR/plot.png (with gnuplot) and prints the table.
# srt_sender_cpu.sh runs it after its runs, and with -R alone.
set -euo pipefail
[ $# -eq 1 ] || { sed -n '3p' "$0" >&2; exit 2; }
out=$(realpath -- "$1")
all_contenders="korvanta korvanta-delivery srtsink srtsink-paced slt slt-paced"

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
  awk -F, -v contenders="$all_contenders" '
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

report

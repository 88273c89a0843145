#!/usr/bin/env bash
# bench/README.md's table of the link benchmark set, from the result file bitrate_link_all.sh writes.
#
#   bash bench/bitrate_link_table.sh [-w MARKDOWN_FILE] [RESULT_FILE]
#                                    (default build/bench/bitrate_link_result.txt)
#
# Prints the table; with -w, puts it instead into MARKDOWN_FILE (bench/README.md)
# between the lines "<!-- bitrate_link_table begin -->" and
# "<!-- bitrate_link_table end -->", in place of what was there.
#
# One Markdown row per phase for a run of up to three phases, one row for the
# whole run otherwise. Each cell gives the controllers' figures in the order
# of the header, separated by " / ":
#   use    received rate over capacity (the phase's from 5 s after its
#          change, the whole run's from 1 s)
#   late   packets dropped as too late, of those sent from 1 s after a change,
#          and of all in brackets (the first phase counts from 1 s after start)
#   under  seconds until the encoder's output is under the new capacity
#          (whole run: median, max)
#   climb  seconds until it is back at 80 % of the capacity (whole run:
#          median, max, and in how many phases it is not within the phase)
# and the fixed-rate sender's use and late drops.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
WRITE=""
while getopts "w:" opt; do
  case $opt in
    w) WRITE=$OPTARG ;;
    *) sed -n '3,10p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
RESULT=${1:-$HERE/../build/bench/bitrate_link_result.txt}
[ -f "$RESULT" ] || { echo "bitrate_link_table.sh: no $RESULT" >&2; exit 1; }
BEGIN_MARK="<!-- bitrate_link_table begin -->"
END_MARK="<!-- bitrate_link_table end -->"

table() {
awk '
  function clean(s) { gsub(/[,;%:]/, "", s); return s }
  function cell(a, sep,    i, out) {
    out = a[1]; for (i = 2; i <= ng; i++) out = out sep a[i]; return out
  }
  function blank(s) { return s == "-" ? "–" : s }
  function flush(    r, g, f, n, use, late, under, climb, label, k, start, end, mbit, phase, t, i) {
    if (section == "") return
    if (!header_done) {
      printf "| run | phase | use %% (%s) | late (all) | under s | climb s | fixed-rate use, late |\n", names
      print "|---|---|---|---|---|---|---|"
      header_done = 1
    }
    if (failed) { printf "| %s | failed | | | | | |\n", section; section = ""; return }
    if (rows <= 3) {
      for (r = 1; r <= rows; r++) {
        n = split(row[r], f, "|")
        split(f[1], t, " "); split(t[1], k, "-")
        phase = sprintf("%g–%g s, %s Mbit/s", k[1], k[2], t[3])
        for (g = 1; g <= ng; g++) {
          split(f[g + 1], v, " ")
          use[g] = v[1] == "-" ? "–" : clean(v[1]); late[g] = v[3] " (" v[2] ")"
          under[g] = blank(v[4]); climb[g] = blank(v[5])
        }
        split(f[ng + 2], v, " ")
        printf "| %s | %s | %s %% | %s | %s | %s | %s %%, %s |\n", r == 1 ? section : "", phase,
          cell(use, " / "), cell(late, " / "), r == 1 ? "" : cell(under, " / "), r == 1 ? "" : cell(climb, " / "),
          clean(v[1]), v[3]
      }
    } else {
      for (g = 1; g <= ng; g++) {
        n = split(whole[names_a[g]], w, " ")
        for (i = 1; i <= n; i++) {
          if (w[i] == "use") use[g] = clean(w[i + 1])
          if (w[i] == "dropped") all = clean(w[i + 1])
          if (w[i] == "change") late[g] = clean(w[i + 1]) " (" all ")"
          if (w[i] == "under:") under[g] = blank(w[i + 2]) ", " blank(clean(w[i + 5]))
          if (w[i] == "climb") climb[g] = blank(w[i + 4]) ", " blank(clean(w[i + 7])) ", never " clean(w[i + 10])
        }
      }
      n = split(whole["baseline"], w, " ")
      for (i = 1; i <= n; i++) {
        if (w[i] == "use") buse = clean(w[i + 1])
        if (w[i] == "change") blate = clean(w[i + 1])
      }
      printf "| %s | whole run, %d changes | %s %% | %s | %s | %s | %s %%, %s |\n", section, rows - 1,
        cell(use, " / "), cell(late, " / "), cell(under, " / "), cell(climb, " / "), buse, blate
    }
    section = ""
  }
  /^### / {
    flush()
    split(substr($0, 5), h, " [|] "); section = h[2]; rows = 0; failed = 0; in_rows = 0
    delete whole
    next
  }
  section == "" { next }
  /^FAILED/ { failed = 1; next }
  /^controllers / {
    if (ng == 0) {
      ng = NF - 1; names = ""
      for (i = 2; i <= NF; i++) { names_a[i - 1] = $i; names = names (i > 2 ? " / " : "") $i }
    }
    next
  }
  /^phase +Mbit/ { in_rows = 1; next }
  in_rows && /^[0-9.]+-[0-9.]+ s/ { row[++rows] = $0; next }
  in_rows && /^$/ { in_rows = 0; next }
  / whole run: / { whole[$1] = $0; next }
  END { flush() }
' "$RESULT"
}

if [ -z "$WRITE" ]; then
  table
  exit 0
fi
if [ "$(grep -cxF "$BEGIN_MARK" "$WRITE")" -ne 1 ] || [ "$(grep -cxF "$END_MARK" "$WRITE")" -ne 1 ]; then
  echo "bitrate_link_table.sh: $WRITE needs one \"$BEGIN_MARK\" and one \"$END_MARK\" line" >&2
  exit 1
fi
rows=$(table)
awk -v begin="$BEGIN_MARK" -v end="$END_MARK" -v rows="$rows" '
  $0 == begin { print; print rows; skip = 1; next }
  $0 == end { skip = 0 }
  !skip' "$WRITE" > "$WRITE.tmp"
mv "$WRITE.tmp" "$WRITE"
echo "table written into $WRITE"

#!/usr/bin/env bash
# Adds the figures of one deep run (run.sh deep writes them) to
# tests/fuzz/figures.tsv (per program: its last deep run and the executions
# and seconds of all deep runs together) and rewrites the generated table of
# docs/FUZZING.md, between its "figures" markers, from that file.
#   tests/fuzz/write_figures.sh <build dir>/fuzz-figures.tsv
set -euo pipefail
cd "$(dirname "$0")/../.."
run=$1
totals=tests/fuzz/figures.tsv
doc=docs/FUZZING.md
header=$'program\tseconds\texecutions\texec_per_s\tcov\tft\tcorpus_files\tcorpus_bytes\tdate\ttotal_executions\ttotal_seconds\tmachine'
[ -f "$totals" ] || printf '%s\n' "$header" >"$totals"
machine="$(nproc) cores, $(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo), load $(cut -d' ' -f1-3 /proc/loadavg)"
when=$(date -u +%Y-%m-%d)

awk -F'\t' -v OFS='\t' -v when="$when" -v machine="$machine" -v header="$header" '
  NR == FNR { if (FNR > 1) { row[$1] = $0; order[++n] = $1 } next }
  {
    total = 0; seconds = 0
    if ($1 in row) { split(row[$1], old, "\t"); total = old[10]; seconds = old[11] } else order[++n] = $1
    row[$1] = $1 OFS $2 OFS $3 OFS $4 OFS $5 OFS $6 OFS $7 OFS $8 OFS when OFS (total + $3) OFS (seconds + $2) OFS machine
  }
  END { print header; for (i = 1; i <= n; ++i) print row[order[i]] }' "$totals" "$run" >"$totals.new"
mv "$totals.new" "$totals"

table=$(awk -F'\t' '
  NR == 1 {
    print "| program | last run | seconds | executions | exec/s | cov | ft | corpus files | corpus bytes | executions, all runs |"
    print "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|"
    next
  }
  { printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", $1, $9, $2, $3, $4, $5, $6, $7, $8, $10
    machines[$12] = machines[$12] (machines[$12] ? ", " : "") $1 }
  END { print ""; for (m in machines) print "Machine of the last run (" machines[m] "): " m "." }' "$totals")

awk -v table="$table" '/<!-- figures begin -->/ { print; print table; skip = 1; next }
  /<!-- figures end -->/ { skip = 0 } !skip { print }' "$doc" >"$doc.new"
mv "$doc.new" "$doc"
echo "docs/FUZZING.md: figures of $(wc -l <"$run") programs written"

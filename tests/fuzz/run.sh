#!/usr/bin/env bash
# Runs every fuzz program of a fuzz build folder for a fixed time each.
#   tests/fuzz/run.sh <build dir> <seconds per program> smoke|long|deep [program...]
# smoke: starts from the committed seeds and keeps nothing it finds (make test).
# long:  grows a corpus in <build dir>/corpus/<program> across runs (make fuzz).
# deep:  starts from the committed corpus, then merges what it found back into
#        tests/fuzz/corpus/<program> with -merge=1 (only inputs that add
#        coverage, minimised), and records executions, speed, coverage and
#        corpus size in <build dir>/fuzz-figures.tsv (make fuzz-long, which
#        then writes docs/FUZZING.md).
# Each program runs in an empty working folder of its own; a crash, a broken
# invariant, a leak or a hang fails the run and its input is kept under
# <build dir>/artifacts/<program>/. Prints the executions of every program.
# Programs run one after another, each as one process (no -jobs or -workers).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)

build=$(cd "$1" && pwd)
seconds=$2
mode=$3
shift 3
programs=(fuzz_request fuzz_router fuzz_csv fuzz_thermal fuzz_money fuzz_backup_open fuzz_backup_archive
          fuzz_data_files fuzz_sync_actions fuzz_modem_replies)
[ $# -gt 0 ] && programs=("$@")

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

figures="$build/fuzz-figures.tsv"
[ "$mode" = deep ] && : >"$figures"
failed=0
summary=()
for program in "${programs[@]}"; do
  [ -x "$build/tests/fuzz/$program" ] || { echo "fuzz: $program is not built in $build" >&2; exit 2; }
  seeds="$root/tests/fuzz/corpus/$program"
  work="$build/run/$program"
  artifacts="$build/artifacts/$program"
  rm -rf "$work"
  mkdir -p "$work" "$artifacts" "$seeds"
  case "$mode" in
    long) grown="$build/corpus/$program"; mkdir -p "$grown" ;;
    *) grown="$build/$mode-corpus/$program"; rm -rf "$grown"; mkdir -p "$grown" ;;
  esac
  args=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1
        -artifact_prefix="$artifacts/")
  [ -f "$root/tests/fuzz/$program.dict" ] && args+=(-dict="$root/tests/fuzz/$program.dict")
  log="$build/run/$program.log"
  echo "fuzz: $program for ${seconds}s ($mode)"
  set +e
  (cd "$work" && "$build/tests/fuzz/$program" "${args[@]}" "$grown" "$seeds") >"$log" 2>&1
  status=$?
  set -e
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  # The last status line ("#N DONE cov: C ft: F corp: ...") holds the final coverage.
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corpus=$(find "$grown" -type f | wc -l)
  if [ $status -ne 0 ]; then
    failed=1
    summary+=("$program: FAILED (exit $status) after ${runs:-?} executions; log $log; inputs in $artifacts/")
    grep -E 'INVARIANT BROKEN|detail:|ERROR: |SUMMARY: |runtime error' "$log" | head -n 12 || true
    continue
  fi
  summary+=("$program: ${runs:-?} executions in ${seconds}s, $corpus new corpus inputs, no failure")
  if [ "$mode" = deep ]; then
    # Adds to the committed corpus only the inputs that reach something it
    # does not, each as small as the fuzzer could make it.
    (cd "$work" && "$build/tests/fuzz/$program" -merge=1 -timeout=30 -rss_limit_mb=4096 "$seeds" "$grown") \
      >"$build/run/$program.merge.log" 2>&1 || { failed=1; summary+=("$program: merge FAILED"); continue; }
    files=$(find "$seeds" -type f | wc -l)
    bytes=$(find "$seeds" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$program" "$seconds" "${runs:-0}" "${speed:-0}" "${cov:-?}" \
      "${ft:-?}" "$files" "$bytes" >>"$figures"
  fi
done

printf '%s\n' "${summary[@]}"
exit $failed

#!/usr/bin/env bash
# Runs every fuzz program of a fuzz build folder for a fixed time each.
#   tests/fuzz/run.sh <build dir> <seconds per program> smoke|long
# smoke: starts from the committed seeds and keeps nothing it finds (make test).
# long:  grows a corpus in <build dir>/corpus/<program> across runs (make fuzz).
# Each program runs in an empty working folder of its own; a crash, a broken
# invariant, a leak or a hang fails the run and its input is kept under
# <build dir>/artifacts/<program>/. Prints the executions of every program.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)

build=$(cd "$1" && pwd)
seconds=$2
mode=$3
programs=(fuzz_request fuzz_csv fuzz_thermal fuzz_money fuzz_backup_open fuzz_backup_archive fuzz_data_files)

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

failed=0
summary=()
for program in "${programs[@]}"; do
  seeds="$root/tests/fuzz/corpus/$program"
  work="$build/run/$program"
  artifacts="$build/artifacts/$program"
  rm -rf "$work"
  mkdir -p "$work" "$artifacts"
  if [ "$mode" = long ]; then
    grown="$build/corpus/$program"
    mkdir -p "$grown"
  else
    grown="$build/smoke-corpus/$program"
    rm -rf "$grown"
    mkdir -p "$grown"
  fi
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
  corpus=$(find "$grown" -type f | wc -l)
  if [ $status -ne 0 ]; then
    failed=1
    summary+=("$program: FAILED (exit $status) after ${runs:-?} executions; log $log; inputs in $artifacts/")
    grep -E 'INVARIANT BROKEN|detail:|ERROR: |SUMMARY: |runtime error' "$log" | head -n 12 || true
  else
    summary+=("$program: ${runs:-?} executions in ${seconds}s, $corpus new corpus inputs, no failure")
  fi
done

printf '%s\n' "${summary[@]}"
exit $failed

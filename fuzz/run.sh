#!/usr/bin/env bash
# Runs one fuzz target for SECONDS over its starting corpus and what earlier runs
# added (kept in WORK_DIR/corpus), and prints one line:
#   NAME: N executions in S s (E/s), C corpus units
# A crash, leak, sanitizer report or hang fails the run: the tail of the log is
# printed and the input is kept in WORK_DIR/artifacts, shown as a hex dump.
# Usage: run.sh BINARY SECONDS WORK_DIR CORPUS [DICT]
set -uo pipefail
binary=$1 seconds=$2 work=$3 corpus_dir=$4 dict=${5:-}
name=$(basename "$work")
mkdir -p "$work/corpus" "$work/artifacts"
args=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=2560 -print_final_stats=1
      -artifact_prefix="$work/artifacts/")
if [ -n "$dict" ]; then args+=(-dict="$dict"); fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
start=$(date +%s)
touch "$work/started"
"$binary" "${args[@]}" "$work/corpus" "$corpus_dir" >"$work/log" 2>&1
status=$?
elapsed=$(( $(date +%s) - start ))

runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -1)
units=$(find "$work/corpus" "$corpus_dir" -type f | wc -l)
rate=$(( ${runs:-0} / (elapsed > 0 ? elapsed : 1) ))
echo "$name: ${runs:-?} executions in ${elapsed} s (${rate}/s), $units corpus units"
if [ "$status" != 0 ]; then
  tail -n 80 "$work/log"
  find "$work/artifacts" -type f -newer "$work/started" | while read -r input; do
    echo "== input kept in $input"
    od -A d -c "$input" | head -n 40
  done
  exit "$status"
fi

#!/usr/bin/env bash
# Runs the whole test suite (the asan build's ctest) N times, default 3, while
# stress-ng keeps every core busy, so that a test whose verdict depends on how
# fast the machine is fails here. Reports each run; fails on any failure.
# Usage: bash scripts/stress.sh [N]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}

bash scripts/setup.sh
jobs=$(nproc)
logs=build/stress
mkdir -p "$logs"

echo "== build (asan)"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"

stress_pid=
cups_dir=$(mktemp -d /tmp/qv-cups-XXXXXX)
cleanup() {
  if [ -n "$stress_pid" ]; then
    kill -TERM "$stress_pid" 2>/dev/null || true
    wait "$stress_pid" 2>/dev/null || true
  fi
  bash scripts/cups/stop.sh --purge "$cups_dir"
}
trap cleanup EXIT
eval "$(QV_TEST_CUPS_SLOW_SECONDS=3 bash scripts/cups/start.sh "$cups_dir")"

stress-ng --cpu "$jobs" --quiet &
stress_pid=$!
echo "== $runs runs of the suite beside stress-ng --cpu $jobs (logs in $logs/)"
failed=0
for i in $(seq "$runs"); do
  log=$logs/run-$i.log
  start=$SECONDS
  if ctest --preset asan -j "$jobs" >"$log" 2>&1; then
    verdict=passed
  else
    verdict=FAILED
    failed=1
  fi
  summary=$(grep -E 'tests passed, [0-9]+ tests? failed' "$log" || echo 'no summary')
  echo "run $i/$runs: $verdict in $((SECONDS - start)) s: $summary"
  # ctest names the failed binaries after "The following tests FAILED:";
  # gtest names each failed case once with its time.
  sed -n '/The following tests FAILED:/,$p' "$log" | grep -E '^\s+[0-9]+ - ' || true
  grep -E '^\[  FAILED  \] .* \([0-9]+ ms\)$' "$log" || true
done
exit "$failed"

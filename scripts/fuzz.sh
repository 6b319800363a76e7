#!/usr/bin/env bash
# Runs every fuzz target for SECONDS each (default 300), one after another,
# from the "asan" preset's build (configured and built here when needed), and
# prints the executions of each. The targets keep what they find in
# build/asan/fuzz/NAME/corpus; a crash, leak, sanitizer report or hang stops
# that target with its input kept in build/asan/fuzz/NAME/artifacts, and the
# script fails at the end.
# Usage: bash scripts/fuzz.sh [SECONDS] [NAME...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-300}
shift || true

cmake --preset asan >/dev/null
cmake --build --preset asan --target fuzz_targets -j "$(nproc)"

failed=()
while read -r name binary work corpus dict; do
  if [ "$#" -gt 0 ] && [[ " $* " != *" $name "* ]]; then continue; fi
  bash fuzz/run.sh "$binary" "$seconds" "$work" "$corpus" ${dict:+"$dict"} || failed+=("$name")
done <build/asan/fuzz/targets.txt

if [ "${#failed[@]}" -gt 0 ]; then
  echo "== failed: ${failed[*]}" >&2
  exit 1
fi

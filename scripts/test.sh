#!/usr/bin/env bash
# Installs what is missing, builds qvagent with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test through ctest; then builds
# again with ThreadSanitizer and runs the tests labelled "concurrency".
# Any failure fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
build() {  # build DIR SANITIZERS
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_SANITIZE="$2" -DQV_BUILD_BENCH=OFF >/dev/null
  ninja -C "$1" -j "$jobs"
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# The spooler tests run against a private cupsd (never the system's), found
# through QV_TEST_CUPS_SERVER; it is stopped and removed on exit.
cups_dir=$(mktemp -d /tmp/qv-cups-XXXXXX)
trap 'bash scripts/cups/stop.sh --purge "$cups_dir"' EXIT
cups_env=$(QV_TEST_CUPS_SLOW_SECONDS=3 bash scripts/cups/start.sh "$cups_dir")
eval "$cups_env"

echo "== build (address,undefined)"
build build/asan address,undefined
echo "== tests (address,undefined)"
ctest --test-dir build/asan --output-on-failure -j "$jobs"

if [ -n "$(ctest --test-dir build/asan -N -L concurrency 2>/dev/null | grep 'Test *#')" ]; then
  echo "== build (thread)"
  build build/tsan thread
  echo "== tests (thread)"
  ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L concurrency
fi

#!/usr/bin/env bash
# Installs what is missing, checks formatting and naming (scripts/lint.sh),
# and the locking annotations (clang's -Wthread-safety -Werror) of every file;
# builds qvagent with AddressSanitizer and UndefinedBehaviorSanitizer (g++) and
# runs every test through ctest; builds the tests labelled "concurrency" with
# clang and ThreadSanitizer and runs them. Any failure fails the run. The
# builds are the presets "asan" and "tsan" of CMakePresets.json, in build/asan
# and build/tsan.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc)

# The spooler tests run against a private cupsd (never the system's), found
# through QV_TEST_CUPS_SERVER; it is stopped and removed on exit.
cups_dir=$(mktemp -d /tmp/qv-cups-XXXXXX)
trap 'bash scripts/cups/stop.sh --purge "$cups_dir"' EXIT
cups_env=$(QV_TEST_CUPS_SLOW_SECONDS=3 bash scripts/cups/start.sh "$cups_dir")
eval "$cups_env"

# The clang build's compile_commands.json serves the naming check, which also
# checks the locking annotations of every file (-Wthread-safety -Werror).
cmake --preset tsan >/dev/null
bash scripts/lint.sh build/tsan

echo "== build (asan)"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"

# The ThreadSanitizer build of the concurrency tests uses the CPU the asan
# tests leave idle while they wait on sockets and child processes; it runs at
# a lower priority so that the tests it shares the machine with go first.
echo "== tests (asan), beside the build (tsan) of the concurrency tests"
tsan_log=$(mktemp /tmp/qv-tsan-build-XXXXXX.log)
nice -n 10 cmake --build --preset tsan --target concurrency_tests -j "$jobs" >"$tsan_log" 2>&1 &
tsan_build=$!
asan_status=0
ctest --preset asan -j "$jobs" || asan_status=$?
tsan_status=0
wait "$tsan_build" || tsan_status=$?
if [ "$tsan_status" != 0 ]; then
  cat "$tsan_log"
  echo "== build (tsan) failed" >&2
fi
rm -f "$tsan_log"
if [ "$asan_status" != 0 ] || [ "$tsan_status" != 0 ]; then
  exit 1
fi

echo "== tests (tsan)"
ctest --preset tsan -j "$jobs"

#!/usr/bin/env bash
# Installs what is missing, checks formatting and naming (scripts/lint.sh);
# builds qvagent with clang, AddressSanitizer, UndefinedBehaviorSanitizer and
# the locking annotations checked (-Wthread-safety -Werror) and runs every
# test through ctest, the fuzz targets' short runs among them; builds the
# tests labelled "concurrency" with ThreadSanitizer and runs them; builds the
# Debian package and checks it (scripts/package_check.sh). Any failure fails the run. The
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

echo "== build (asan)"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"

# The naming check (it reads the asan tree, precompiled headers included), the
# ThreadSanitizer build of the concurrency tests and the package's build use
# the CPU the asan tests leave idle while they wait on sockets and child
# processes; they run at a lower priority so that the tests go first.
echo "== tests (asan), beside the naming check and the builds of the concurrency tests (tsan) and of the package"
side_log=$(mktemp /tmp/qv-side-XXXXXX.log)
cmake --preset tsan >/dev/null
nice -n 10 bash -c "bash scripts/lint.sh build/asan && cmake --build --preset tsan --target concurrency_tests -j $jobs \
  && bash scripts/package.sh" >"$side_log" 2>&1 &
side=$!
asan_status=0
ctest --preset asan -j "$jobs" || asan_status=$?
side_status=0
wait "$side" || side_status=$?
cat "$side_log"
rm -f "$side_log"
if [ "$side_status" != 0 ]; then
  echo "== naming check, build (tsan) or package build failed" >&2
fi
if [ "$asan_status" != 0 ] || [ "$side_status" != 0 ]; then
  exit 1
fi

echo "== tests (tsan)"
ctest --preset tsan -j "$jobs"

# The Debian package installed, run as the print server's unit runs it, and
# purged (scripts/package_check.sh says what it checks).
echo "== package"
QV_DEVSERVICE=$PWD/build/asan/tools/devservice/qv-devservice bash scripts/package_check.sh

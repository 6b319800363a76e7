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

# Each stage's heading says when it began, in seconds since the start.
stage() {
  echo "== $* [${SECONDS} s]"
}

bash scripts/setup.sh
jobs=$(nproc)

# The spooler tests run against a private cupsd (never the system's), found
# through QV_TEST_CUPS_SERVER; it is stopped and removed on exit.
cups_dir=$(mktemp -d /tmp/qv-cups-XXXXXX)
trap 'bash scripts/cups/stop.sh --purge "$cups_dir"' EXIT
cups_env=$(QV_TEST_CUPS_SLOW_SECONDS=3 bash scripts/cups/start.sh "$cups_dir")
eval "$cups_env"

stage "build (asan)"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"

# The naming check (it reads the asan tree's compile commands) and
# the ThreadSanitizer build of the concurrency tests use the CPU the asan tests
# leave idle while they wait on sockets and child processes; the package's
# build does the same beside the tsan tests. They run at a lower priority so
# that the tests go first.
side_log=$(mktemp /tmp/qv-side-XXXXXX.log)
trap 'rm -f "$side_log"; bash scripts/cups/stop.sh --purge "$cups_dir"' EXIT
# Runs the tests of preset $1 while the command after $2 runs beside them at
# a lower priority, its output printed after theirs; fails if either failed,
# naming the side job by $2.
tests_beside() {
  local preset=$1 what=$2
  shift 2
  nice -n 10 "$@" >"$side_log" 2>&1 &
  local side=$! tests_status=0 side_status=0
  ctest --preset "$preset" -j "$jobs" || tests_status=$?
  wait "$side" || side_status=$?
  cat "$side_log"
  if [ "$side_status" != 0 ]; then
    echo "== $what failed" >&2
  fi
  [ "$tests_status" = 0 ] && [ "$side_status" = 0 ]
}

stage "tests (asan), beside the naming check and the build of the concurrency tests (tsan)"
cmake --preset tsan >/dev/null
tests_beside asan "naming check or build (tsan)" \
  bash -c "bash scripts/lint.sh build/asan && cmake --build --preset tsan --target concurrency_tests -j $jobs" || exit 1

stage "tests (tsan), beside the package's build"
tests_beside tsan "package build" bash scripts/package.sh || exit 1

# The Debian package installed, run as the print server's unit runs it, and
# purged (scripts/package_check.sh says what it checks).
stage "package"
QV_DEVSERVICE=$PWD/build/asan/tools/devservice/qv-devservice bash scripts/package_check.sh
stage "done"

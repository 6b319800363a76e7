#!/usr/bin/env bash
# Installs what is missing, checks formatting and naming (scripts/lint.sh),
# builds qvagent with AddressSanitizer and UndefinedBehaviorSanitizer (g++)
# and runs every test through ctest; then builds it with clang, ThreadSanitizer
# and the locking annotations checked (-Wthread-safety -Werror) and runs the
# tests labelled "concurrency". Any failure fails the run. The builds are the
# presets "asan" and "tsan" of CMakePresets.json, in build/asan and build/tsan.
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

# The clang build's compile_commands.json serves the naming check.
cmake --preset tsan >/dev/null
bash scripts/lint.sh build/tsan

echo "== build (asan)"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
echo "== tests (asan)"
ctest --preset asan -j "$jobs"

echo "== build (tsan, -Wthread-safety -Werror)"
cmake --build --preset tsan -j "$jobs"
echo "== tests (tsan)"
ctest --preset tsan -j "$jobs"

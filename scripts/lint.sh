#!/usr/bin/env bash
# Fails on any tracked .h/.cc file that is not formatted per .clang-format,
# and on any name that breaks the naming rule in .clang-tidy (headers
# included), checked over every translation unit the build compiles. In a
# tree configured with QV_THREAD_SAFETY (build/asan, build/tsan) the same pass
# fails on a locking annotation broken: clang-tidy reports the build's
# warnings, errors under -Werror.
# Usage: bash scripts/lint.sh [BUILD_DIR]
# BUILD_DIR is a clang build tree whose compile_commands.json is read
# (default build/asan, configured from its preset when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/asan}

echo "== format (clang-format-14)"
git ls-files -z -- '*.h' '*.cc' | xargs -0 clang-format-14 --dry-run -Werror

echo "== naming and locking annotations (clang-tidy-14)"
if [ ! -f "$build/compile_commands.json" ]; then
  cmake --preset asan >/dev/null
fi
# The test files are read with their precompiled gtest headers.
cmake --build "$build" --target qv_matchers >/dev/null
# Only the findings: run-clang-tidy echoes every command it runs.
run-clang-tidy-14 -clang-tidy-binary clang-tidy-14 -p "$build" -j "$(nproc)" -quiet \
  "^$(pwd)/(src|tools|bench|fuzz|packaging)/" 2>&1 | { grep -v '^clang-tidy-14 \|^[0-9]* warnings\? generated\.$\|^Suppressed [0-9]* warnings' || true; }

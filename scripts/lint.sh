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

echo "== naming and locking annotations (clang-tidy-22)"
if [ ! -f "$build/compile_commands.json" ]; then
  cmake --preset asan >/dev/null
fi
# clang-tidy 22 leaves out what system headers declare, which takes about a quarter
# off its time, but cannot load the precompiled headers clang 14 made: it reads
# the build's compile commands without them, so that each file is read with
# its own includes alone (a missing one fails here), and each file once (the
# fuzz targets compile a few files of the libraries again).
db=$(mktemp -d /tmp/qv-lint-XXXXXX)
trap 'rm -rf "$db"' EXIT
python3 - "$build/compile_commands.json" "$db/compile_commands.json" <<'EOF'
import json, re, sys
seen, kept = set(), []
for entry in json.load(open(sys.argv[1])):
    if entry["file"] not in seen:
        seen.add(entry["file"])
        entry["command"] = re.sub(r" -Xclang -include(-pch)? -Xclang \S+", "", entry["command"])
        kept.append(entry)
json.dump(kept, open(sys.argv[2], "w"))
EOF
# Only the findings: run-clang-tidy prints a line for every file it checks.
run-clang-tidy-22 -clang-tidy-binary clang-tidy-22 -p "$db" -j "$(nproc)" -quiet \
  "^$(pwd)/(src|tools|bench|fuzz|packaging)/" 2>&1 |
  { grep -v '^\[ *[0-9]*/[0-9]*\]\|^Running clang-tidy in\|^[0-9]* warnings\? generated\.$\|^Suppressed [0-9]* warnings\|^$' || true; }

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
# The check reads the build's units. The unity build puts several source
# files in each, so the headers they share are read once per unit. clang-tidy
# 22 leaves out what system headers declare, but cannot load the precompiled
# headers clang 14 made: the build's two (the standard and Boost.JSON headers;
# the same and GoogleTest for the tests) are made again by clang 22, which
# comes with clang-tidy 22. The fuzzer's coverage flags are left out: they
# change nothing the check sees, and the headers are made without them.
db=$(mktemp -d /tmp/qv-lint-XXXXXX)
trap 'rm -rf "$db"' EXIT
python3 - "$build/compile_commands.json" "$db" <<'EOF'
import json, os, re, subprocess, sys
build_db, out = sys.argv[1:]
entries = json.load(open(build_db))

def kind(command):
    return "tests" if "-DGTEST_HAS_PTHREAD" in command else "libraries"

pchs = {}
for entry in entries:
    if entry["file"].endswith("cmake_pch.hxx.cxx"):
        command = entry["command"].replace(" -fsanitize=fuzzer-no-link", "")
        pch = os.path.join(out, kind(command) + ".pch")
        command = re.sub(r"^\S+", "clang++-22", re.sub(r" -o \S+", " -o " + pch, command))
        subprocess.run(command, shell=True, cwd=entry["directory"], check=True)
        pchs[kind(command)] = pch
kept = []
for entry in entries:
    if entry["file"].endswith("cmake_pch.hxx.cxx"):
        continue
    command = re.sub(r" -Xclang -include(-pch)? -Xclang \S+", "", entry["command"])
    command = re.sub(r" -fsanitize=fuzzer(-no-link)?", "", command)
    pch = pchs[kind(command)]
    entry["command"] = command.replace(" -o ", " -Xclang -include-pch -Xclang %s -o " % pch, 1)
    kept.append(entry)
json.dump(kept, open(os.path.join(out, "compile_commands.json"), "w"))
EOF
# Only the findings: run-clang-tidy prints a line for every file it checks.
run-clang-tidy-22 -clang-tidy-binary clang-tidy-22 -p "$db" -j "$(nproc)" -quiet 2>&1 |
  { grep -v '^\[ *[0-9]*/[0-9]*\]\|^Running clang-tidy in\|^[0-9]* warnings\? generated\.$\|^Suppressed [0-9]* warnings\|^$' || true; }

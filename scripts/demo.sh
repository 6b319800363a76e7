#!/usr/bin/env bash
# Installs what is missing, builds qvagent and shows it at work on a local default.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF >/dev/null
ninja -C build/release qvagent

bin=build/release/src/cli/qvagent
echo "\$ qvagent version"
"$bin" version
echo "\$ qvagent"
"$bin" || true

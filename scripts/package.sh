#!/usr/bin/env bash
# Builds the Debian package of qvagent: the "package" preset (an optimised
# build of the program alone, with the distribution's hardening flags) in
# build/package, then CPack. Prints the path of the .deb as its last line.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh >&2
cmake --preset package >/dev/null
cmake --build --preset package -j "$(nproc)" >&2
rm -f build/package/qvagent_*.deb
(cd build/package && cpack -G DEB >&2)
ls "$PWD"/build/package/qvagent_*.deb

#!/usr/bin/env bash
# Syntax-checks the AppKit status item on a machine without the macOS SDK:
# against Debian's GNUstep AppKit headers, with clang in Objective-C++ and
# ARC mode, so that a misspelt selector, a type error or an ARC conversion
# fails here. GNUstep's headers need three local fixes to parse this way
# (done in a scratch copy), and the few calls GNUstep lacks are declared in
# gnustep_compat.h, which only this check includes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# GNUstep includes the runtime's objc/ headers, which Debian ships with gcc.
mkdir -p "$work/objc"
cp "$(gcc -print-file-name=include)"/objc/*.h "$work/objc/"
printf '#pragma once\n' >"$work/objc/blocks_runtime.h"
# ARC forbids the inline body of object_getClass and ownerless Protocol **.
perl -0pi -e 's/static inline Class\s*\nobject_getClass \(id object\)\s*\n\{.*?\n\}/Class object_getClass (id object);/s' \
  "$work/objc/runtime.h"
sed -i 's/Protocol \*\*/Protocol * __unsafe_unretained */g' "$work/objc/runtime.h"

read -r -a gnustep_flags <<<"$(gnustep-config --objc-flags)"
flags=()
for f in "${gnustep_flags[@]}"; do
  case "$f" in -MMD | -MP | -g | -O2 | -Wall) ;; *) flags+=("$f") ;; esac
done

clang++-14 -fsyntax-only -x objective-c++ -std=c++20 -fblocks -fobjc-arc -fobjc-runtime=gnustep-2.0 \
  -Werror -Wno-unused-command-line-argument -Wno-deprecated-declarations \
  "${flags[@]}" -I"$work" -I"$src" -include "$here/gnustep_compat.h" "$here/appkit_menu_bar.mm"
echo "appkit_menu_bar.mm: syntax check passed"

#!/usr/bin/env bash
# Splits a Windows exe of the build into the exe users get (no debug information, 1/5 the size)
# and its debug file, linked by name (.gnu_debuglink), so that addr2line run on the shipped exe
# finds the functions and lines in the debug file beside it.
#   scripts/split-debug.sh <exe> <out-dir>   → <out-dir>/<exe name> and <out-dir>/<exe name>.debug
set -euo pipefail
exe=$(readlink -f "$1") out=$2
name=$(basename "$exe")
mkdir -p "$out"
x86_64-w64-mingw32-objcopy --only-keep-debug "$exe" "$out/$name.debug"
# The link is made from inside the folder, so that it names the file alone.
(cd "$out" && x86_64-w64-mingw32-strip -o "$name" "$exe" &&
  x86_64-w64-mingw32-objcopy --add-gnu-debuglink="$name.debug" "$name")

#!/usr/bin/env bash
# Turns the frames of a Windows stack trace (a PANIC line, an EXIT CLEANUP PANIC line or a
# profile's stack) into functions and source lines. Each frame names the module and the offset
# from where Windows loaded it ("om-docdb-control.exe+0x1a2b3"); addr2line wants the address in
# the image, which is the exe's ImageBase plus that offset.
#   scripts/resolve-trace.sh <om-docdb-control.exe> [file with the trace, default standard input]
# The exe is the shipped one with its om-docdb-control.exe.debug beside it, or the build's own.
set -euo pipefail
exe=$1
trace=${2:-/dev/stdin}
base=$(x86_64-w64-mingw32-objdump -p "$exe" | awk '$1 == "ImageBase" { print $2 }')
[ -n "$base" ] || { echo "resolve-trace: no ImageBase in $exe" >&2; exit 1; }
name=$(basename "$exe")
{ grep -o "#[0-9]* ${name//./\\.}+0x[0-9a-fA-F]*" "$trace" || true; } | while read -r frame where; do
  offset=${where#*+}
  printf '%s %s  ' "$frame" "$where"
  x86_64-w64-mingw32-addr2line -f -C -i -p -e "$exe" "$(printf 0x%x $((0x$base + offset)))"
done

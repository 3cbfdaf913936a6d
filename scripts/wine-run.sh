#!/usr/bin/env bash
# Runs a Windows program of the build under wine: the emulator of the Windows tree's tests.
# All programs of one tree share one prefix (WINEPREFIX, a folder of the build), so that they meet
# in one wineserver: the lock of one copy of the agent is seen by another only there. The first
# run makes the prefix (wineboot, ~10 s); a wineserver is kept for a minute after the last program
# ends, so that the next one starts in a fraction of a second instead of two.
#   WINEPREFIX=build-windows/wineprefix scripts/wine-run.sh program.exe args...
set -euo pipefail
: "${WINEPREFIX:?wine-run.sh: WINEPREFIX must name the prefix of the build}"
export WINEPREFIX WINEDEBUG=${WINEDEBUG:--all} WINEARCH=win64
# No Mono or Gecko installers: the agent needs neither, and they cannot be fetched here.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree=;mshtml=}
# AWS code run under test never looks for instance metadata.
export AWS_EC2_METADATA_DISABLED=${AWS_EC2_METADATA_DISABLED:-true}
loader=/usr/lib/wine/wine64
[ -x "$loader" ] || loader=$(command -v wine64 || command -v wine)

mkdir -p "$(dirname "$WINEPREFIX")"
(
  flock 9
  if [ ! -f "$WINEPREFIX/.om-ready" ]; then
    wineboot --init </dev/null >/dev/null 2>&1 9>&- || true
    wineserver -w 9>&-
    touch "$WINEPREFIX/.om-ready"
  fi
  # A server for the prefix that stays 60 s after its last program (exit status 2: one runs).
  # With a new server, the prefix's system services start with the first program and live as long
  # as the server; they are started here with no standard streams of the caller, which they would
  # otherwise hold open (ctest waits until a test's pipes close). None of them keeps the lock.
  if wineserver -p60 </dev/null >/dev/null 2>&1 9>&-; then
    "$loader" cmd.exe /c exit </dev/null >/dev/null 2>&1 9>&- || true
  fi
) 9>"$WINEPREFIX.lock"
exec "$loader" "$@"

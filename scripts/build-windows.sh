#!/usr/bin/env bash
# Builds the Windows x86-64 agent and packs it for users:
#   dist/om-docdb-control-<version>-windows-x86_64.zip
# holding om-docdb-control.exe (static: it needs only the DLLs every Windows has), the README, the
# program's usage terms and the licences of the libraries linked into it; and keeps the exe's
# debug information beside it for the team (not shipped):
#   dist/om-docdb-control-<version>-windows-x86_64.debug/om-docdb-control.exe.debug
# which addr2line finds from the shipped exe (scripts/resolve-trace.sh). Sets up the cross
# toolchain and its sysroot first (scripts/setup-windows.sh, cached after the first run).
#   scripts/build-windows.sh [build folder, default build-windows]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-windows}

sysroot=$(scripts/setup-windows.sh | tail -n 1)
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$PWD")}
cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DOM_MINGW_SYSROOT="$sysroot" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOM_WERROR=ON -DOM_BUILD_BENCH=OFF \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" >/dev/null
cmake --build "$dir" -j "$(nproc)" --target om-docdb-control
exe=$dir/agents/om-docdb-control/om-docdb-control.exe

version=$(sed -n 's/^project(om-docdb-control VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
name=om-docdb-control-$version-windows-x86_64
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/$name/third-party"
# The shipped exe carries no debug information; its debug file is kept in dist/, for turning the
# addresses of a PANIC line or a profile into functions and lines.
debug=dist/$name.debug
rm -rf "$debug"
scripts/split-debug.sh "$exe" "$debug"
mv "$debug/om-docdb-control.exe" "$stage/$name/om-docdb-control.exe"
cp README.md "$stage/$name/README.md"
WINEPREFIX=$PWD/$dir/wineprefix scripts/wine-run.sh "$exe" --license >"$stage/$name/LICENSE.txt"
for pkg in libssl-dev libre2-dev libpugixml-dev libz-mingw-w64-dev libboost-dev nlohmann-json3-dev \
  mingw-w64-x86-64-dev gcc-mingw-w64-x86-64-posix-runtime; do
  [ -f "/usr/share/doc/$pkg/copyright" ] && cp "/usr/share/doc/$pkg/copyright" "$stage/$name/third-party/$pkg.txt"
done

mkdir -p dist
rm -f "dist/$name.zip"
(cd "$stage" && zip -qr -X "$OLDPWD/dist/$name.zip" "$name")
echo "build-windows: dist/$name.zip (debug file: $debug/om-docdb-control.exe.debug)"
echo "build-windows: the exe imports only:"
x86_64-w64-mingw32-objdump -p "$stage/$name/om-docdb-control.exe" | sed -n 's/^\s*DLL Name: /  /p'

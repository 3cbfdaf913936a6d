#!/usr/bin/env bash
# Set-up, the format check, the build with warnings as errors, each listed header compiled alone,
# every test suite (unit and end-to-end), the Linux package, then the sanitizer builds: ASan+UBSan
# (Clang) runs every suite again, a 5-minute fault soak of the agent (bench/chaos.py) and each fuzz
# harness for a few seconds, TSan (GCC) runs the unit tests of the concurrent components.
#   scripts/test.sh            everything
#   scripts/test.sh --quick    set-up, release build, its tests and its Debian package only
# The Windows x86-64 tree (cross-built with MinGW-w64, its unit suites and smoke under wine) runs
# last; OM_WINDOWS=0 leaves it out.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
[ "${1:-}" = "--quick" ] && quick=1

started=$SECONDS
phase() { echo "=== $(date +%T) (+$((SECONDS - started))s) $*"; }

./scripts/setup.sh
phase "format"
./scripts/check-format.sh
jobs=$(nproc)
# Most end-to-end time is spent waiting on the agent's polls and the stand-ins, so tests run two
# per core.
test_jobs=$((2 * jobs))
# The GCC trees carry line tables only: stacks and sanitizer reports keep their files and lines,
# and the build takes a third less time than with full debug information.
gcc_flags=(-DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")

build_and_test() {  # <dir> <ctest label regex or empty> <cmake args...>
  local dir=$1 labels=$2
  shift 2
  phase "$dir: configure"
  cmake -S . -B "$dir" -G Ninja -DOM_WERROR=ON "$@" >/dev/null
  phase "$dir: build"
  cmake --build "$dir" -j "$jobs"
  phase "$dir: test"
  local args=(--test-dir "$dir" --output-on-failure -j "$test_jobs" --timeout 600)
  [ -n "$labels" ] && args+=(-L "$labels")
  ctest "${args[@]}"
}

build_and_test build "" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${gcc_flags[@]}"
# Each header listed in a library's header set compiled alone (the include layering is a unit
# test above).
phase "build: headers alone"
cmake --build build --target all_verify_interface_header_sets -j "$jobs"

# The Linux package of the release build: unpacked into a temporary folder it runs, and each
# package it depends on (one of the alternatives) is installed at a version that satisfies it.
phase "build: package"
./scripts/build-linux.sh build
version=$(sed -n 's/^project(om-docdb-control VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb=dist/om-docdb-control_${version}_amd64.deb
unpacked=$(mktemp -d)
dpkg-deb -x "$deb" "$unpacked"
AWS_EC2_METADATA_DISABLED=true "$unpacked/usr/bin/om-docdb-control" --version | grep -F " $version"
rm -rf "$unpacked"
relation='^ *([^ (]+)( \(([<>=]+) ([^)]+)\))? *$'  # name (op version)
IFS=, read -ra deps <<<"$(dpkg-deb -f "$deb" Depends)"
for dep in "${deps[@]}"; do
  ok=0
  IFS='|' read -ra alternatives <<<"$dep"
  for alt in "${alternatives[@]}"; do
    [[ $alt =~ $relation ]] || continue
    have=$(dpkg-query -W -f='${db:Status-Status} ${Version}\n' "${BASH_REMATCH[1]}" 2>/dev/null |
      sed -n 's/^installed //p' | head -n 1 || true)
    [ -n "$have" ] && { [ -z "${BASH_REMATCH[3]}" ] ||
      dpkg --compare-versions "$have" "${BASH_REMATCH[3]}" "${BASH_REMATCH[4]}"; } && ok=1
  done
  [ "$ok" = 1 ] || { echo "package: dependency not met on this machine: $dep" >&2; exit 1; }
done
echo "package: ${#deps[@]} dependencies met"
if [ "$quick" = 1 ]; then
  phase "quick suites passed"
  exit 0
fi

# ASan+UBSan runs every suite, the end-to-end ones included, so LeakSanitizer checks the agent's
# own exits. The libraries carry the fuzzer's coverage hooks, and the harnesses then run briefly
# on their seed corpora.
# Every report lands in a file of its own, so that one from an agent whose exit status a suite
# does not look at still fails the run.
reports=$PWD/build-asan/sanitizer-reports
rm -rf "$reports" && mkdir -p "$reports"
ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1" UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1" \
  build_and_test build-asan "" -DCMAKE_BUILD_TYPE=Debug -DOM_SANITIZE=address \
  -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 -DOM_BUILD_BENCH=OFF \
  -DOM_FUZZ=ON -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link
if compgen -G "$reports/*" >/dev/null; then
  echo "=== sanitizer reports from the ASan run:" >&2
  head -n 80 "$reports"/* >&2
  exit 1
fi
# The fault soak (bench/chaos.py) on the sanitized agent: five minutes of faults at the service and
# AWS with the cluster changing, a fixed seed; the agent's sanitizer reports land in a folder of
# their own, which the soak checks after every phase. ASan keeps freed memory in quarantine, so the
# resident memory grows by up to the quarantine's size: it is bounded to 32 MB here and the memory
# check allows that and 8 MB more (LeakSanitizer checks every exit of the agent).
phase "chaos soak (ASan, 5 min)"
chaos_reports=$PWD/build-asan/chaos-reports
rm -rf "$chaos_reports" && mkdir -p "$chaos_reports"
ASAN_OPTIONS="log_path=$chaos_reports/asan:detect_leaks=1:quarantine_size_mb=32" \
  UBSAN_OPTIONS="log_path=$chaos_reports/ubsan:print_stacktrace=1" \
  python3 bench/chaos.py --seed 25 --duration 300 --fault-max 40 --sanitizer-dir "$chaos_reports" \
  --rss-tolerance-kb 40960 --binary build-asan/agents/om-docdb-control/om-docdb-control
phase "fuzz"
./scripts/fuzz.sh --build-dir build-asan 15
# TSan covers the components whose tasks meet through queues, locks and the shared ticker.
build_and_test build-tsan "unit" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOM_SANITIZE=thread \
  "${gcc_flags[@]}" -DOM_BUILD_BENCH=OFF \
  "-DOM_ONLY=core;log;agents/checkin;agents/eventreporter;agents/common;agents/tags;agents/signals;agents/sys;agents/prof;xnet;api-client;test/standin"

# The Windows tree: the sysroot is cached by version (~3 min of two idle cores the first time), the
# build shares the compiler cache, and the tests run under wine in the tree's own prefix.
if [ "${OM_WINDOWS:-1}" != 0 ]; then
  phase "build-windows: set-up"
  sysroot=$(./scripts/setup-windows.sh | tail -n 1)
  export WINEPREFIX=$PWD/build-windows/wineprefix WINEDEBUG=-all
  build_and_test build-windows "" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DOM_MINGW_SYSROOT="$sysroot" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOM_BUILD_BENCH=OFF \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
  wineserver -k || true  # the tree's wine processes end with the run
fi
phase "all suites passed"

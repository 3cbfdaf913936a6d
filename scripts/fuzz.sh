#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ (Clang 14, ASan+UBSan, coverage on the libraries) and
# runs each for a while on a copy of its seed corpus; fails when any harness finds a crash.
#   scripts/fuzz.sh [--build-dir DIR] [seconds-per-harness] [harness...]
# Default: 20 seconds, every harness, in its own optimised build (build-fuzz). With --build-dir the
# harnesses are built in DIR, a tree already configured with -DOM_FUZZ=ON (the test script's ASan
# build is one).
# Harnesses run side by side, one per core (OM_FUZZ_JOBS sets how many at once).
# Crashing inputs are kept in <build>/artifacts/<harness>/; the committed corpus never grows.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build=build-fuzz
configure=1
if [ "${1:-}" = "--build-dir" ]; then
  build=${2:?fuzz: --build-dir needs a directory}
  configure=0
  shift 2
  if ! grep -q '^OM_FUZZ:BOOL=ON$' "$build/CMakeCache.txt" 2>/dev/null; then
    echo "fuzz: $build is not a build configured with -DOM_FUZZ=ON" >&2
    exit 2
  fi
fi

seconds=${1:-20}
shift || true
case $seconds in '' | *[!0-9]*) echo "fuzz: seconds must be a number, not '$seconds'" >&2; exit 2 ;; esac

jobs=${OM_FUZZ_BUILD_JOBS:-$(nproc)}

if (($#)); then
  harnesses=("$@")
else
  harnesses=()
  for f in fuzz/*_fuzz.cpp; do
    n=${f#fuzz/}
    harnesses+=("${n%_fuzz.cpp}")
  done
fi

if [ "$configure" = 1 ]; then
  echo "=== fuzz: configure $build"
  cmake -S . -B "$build" -G Ninja \
    -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 \
    -DOM_SANITIZE=address -DOM_FUZZ=ON \
    "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -O1 -gline-tables-only" \
    "-DCMAKE_C_FLAGS=-O1 -gline-tables-only" \
    -DOM_BUILD_TESTS=OFF -DOM_BUILD_BENCH=OFF \
    "-DOM_ONLY=core;log;config;xnet;aws;api-client;fuzz" >/dev/null
fi

echo "=== fuzz: build"
targets=()
for h in "${harnesses[@]}"; do targets+=("${h}_fuzz"); done
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

work=$(mktemp -d "${TMPDIR:-/tmp}/om-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
artifacts=$root/$build/artifacts
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# One harness on a copy of its corpus; what it found is kept under $artifacts.
run_one() {
  local h=$1 dir=$work/$1 status log
  mkdir -p "$dir/corpus"
  if [ -d "fuzz/corpus/$h" ]; then cp -R "fuzz/corpus/$h/." "$dir/corpus/"; fi
  set +e
  (cd "$dir" && "$root/$build/fuzz/${h}_fuzz" -jobs=1 -workers=1 -max_total_time="$seconds" \
    -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/" corpus \
    >"$dir/run.log" 2>&1)
  status=$?
  set -e
  log=$dir/run.log
  [ -f "$dir/fuzz-0.log" ] && log=$dir/fuzz-0.log
  if [ "$status" -ne 0 ] || compgen -G "$dir/crash-*" >/dev/null || compgen -G "$dir/leak-*" >/dev/null ||
    compgen -G "$dir/timeout-*" >/dev/null || compgen -G "$dir/oom-*" >/dev/null; then
    mkdir -p "$artifacts/$h"
    cp "$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-* "$artifacts/$h/" 2>/dev/null || true
    cp "$log" "$artifacts/$h/fuzz.log"
    {
      echo "fuzz: $h FAILED (status $status); inputs and log in $artifacts/$h"
      tail -n 60 "$log"
    } >"$dir/report"
    touch "$dir/failed"
  else
    grep -E 'DONE|stat::number_of_executed_units|stat::peak_rss_mb' "$log" | sed "s/^/  $h: /" >"$dir/report" || true
  fi
}

# As many harnesses at a time as there are cores (OM_FUZZ_JOBS), each on one core.
parallel=${OM_FUZZ_JOBS:-$(nproc)}
running=0
for h in "${harnesses[@]}"; do
  echo "=== fuzz: $h for ${seconds}s"
  run_one "$h" &
  running=$((running + 1))
  if ((running >= parallel)); then
    wait -n
    running=$((running - 1))
  fi
done
wait

failed=()
for h in "${harnesses[@]}"; do
  if [ -f "$work/$h/failed" ]; then
    failed+=("$h")
    cat "$work/$h/report" >&2
  else
    cat "$work/$h/report"
  fi
done

if ((${#failed[@]})); then
  echo "=== fuzz: failures in ${failed[*]}" >&2
  exit 1
fi
echo "=== fuzz: ${#harnesses[@]} harnesses ran ${seconds}s each without a crash"

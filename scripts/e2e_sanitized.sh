#!/usr/bin/env bash
# Runs the end-to-end suites against an agent built with a sanitizer, so races (thread) or leaks and
# memory faults (address) in the whole running agent fail the suites.
#   scripts/e2e_sanitized.sh thread|address [suite...]     suites: cli startup cluster ... (default: all)
# The agent alone is built, in build-e2e-<sanitizer>.
set -euo pipefail
cd "$(dirname "$0")/.."

sanitizer=${1:?usage: scripts/e2e_sanitized.sh thread|address [suite...]}
shift
case $sanitizer in
  thread) compilers=(-DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc) ;;
  address) compilers=(-DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14) ;;
  *) echo "e2e_sanitized: the sanitizer is 'thread' or 'address', not '$sanitizer'" >&2; exit 2 ;;
esac

suites=("$@")
if ((${#suites[@]} == 0)); then
  for f in test/e2e/test_*.py; do
    n=${f#test/e2e/test_}
    suites+=("${n%.py}")
  done
fi

build=build-e2e-$sanitizer
echo "=== $build: configure and build the agent"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOM_SANITIZE="$sanitizer" \
  "${compilers[@]}" -DOM_BUILD_TESTS=OFF -DOM_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target om-docdb-control

export OM_BINARY=$PWD/$build/agents/om-docdb-control/om-docdb-control
logs=$(mktemp -d "${TMPDIR:-/tmp}/om-e2e-$sanitizer.XXXXXX")
# Every report of every agent the suites start lands in its own file under $logs/reports, whether
# or not the suite looks at that agent's exit status; any such file fails the run.
mkdir -p "$logs/reports"
export TSAN_OPTIONS="log_path=$logs/reports/tsan:second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
export ASAN_OPTIONS="log_path=$logs/reports/asan:detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="log_path=$logs/reports/ubsan:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

failed=()
pids=()
names=()
jobs=$(nproc)
run_suite() {
  (cd test/e2e && timeout 900 python3 -m unittest -v "test_$1") >"$logs/$1.log" 2>&1
}
# As many suites at once as there are processors.
for s in "${suites[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do sleep 1; done
  echo "=== e2e under $sanitizer: $s"
  run_suite "$s" &
  pids+=($!)
  names+=("$s")
done
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    failed+=("${names[$i]}")
    echo "--- ${names[$i]} failed; its output:" >&2
    tail -n 80 "$logs/${names[$i]}.log" >&2
  fi
done
if compgen -G "$logs/reports/*" >/dev/null; then
  failed+=("sanitizer-reports")
  echo "--- sanitizer reports:" >&2
  head -n 60 "$logs"/reports/* >&2
fi
if ((${#failed[@]})); then
  echo "=== e2e under $sanitizer: failures in ${failed[*]} (logs in $logs)" >&2
  exit 1
fi
echo "=== e2e under $sanitizer: ${#suites[@]} suites passed (logs in $logs)"

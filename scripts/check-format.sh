#!/usr/bin/env bash
# Fails, listing them, when C++ sources in git differ from the tree's .clang-format.
#   scripts/check-format.sh          check
#   scripts/check-format.sh --fix    rewrite the files that differ
set -euo pipefail
cd "$(dirname "$0")/.."

fix=0
[ "${1:-}" = "--fix" ] && fix=1

off=()
while IFS= read -r -d '' f; do
  if ! clang-format --dry-run --Werror "$f" >/dev/null 2>&1; then
    off+=("$f")
  fi
done < <(git ls-files -z -- '*.cpp' '*.h' '*.cc')

if ((${#off[@]} == 0)); then
  echo "format: ok"
  exit 0
fi
if [ "$fix" = 1 ]; then
  clang-format -i "${off[@]}"
  printf 'format: rewrote %s\n' "${off[@]}"
  exit 0
fi
printf 'format: differs from .clang-format: %s\n' "${off[@]}" >&2
echo "format: run scripts/check-format.sh --fix" >&2
exit 1

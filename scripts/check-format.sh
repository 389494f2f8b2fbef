#!/usr/bin/env bash
# Fails when a C++ file git tracks differs from .clang-format; names each one.
#   scripts/check-format.sh          check
#   scripts/check-format.sh --fix    reformat them in place
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
# A list that could not be made is a failure, never "nothing to check".
listing="$(git ls-files '*.cpp' '*.hpp' '*.h')" || { echo "format: git could not list the files" >&2; exit 1; }
mapfile -t files <<<"$listing"
[[ -n "$listing" ]] || { echo "format: no C++ files listed" >&2; exit 1; }
if [[ "${1:-}" == "--fix" ]]; then
  clang-format -i "${files[@]}"
  exit 0
fi
differing=()
for f in "${files[@]}"; do
  clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || differing+=("$f")
done
if ((${#differing[@]})); then
  printf '%s\n' "${differing[@]}" >&2
  echo "${#differing[@]} file(s) differ from .clang-format: scripts/check-format.sh --fix" >&2
  exit 1
fi
echo "format: ${#files[@]} files as .clang-format has them"

#!/usr/bin/env bash
# CI gate: C++ files are laid out as .clang-format says (clang-format 14, installed when missing).
#
#   bash tools/ci/format.sh          checks every tracked .cpp and .h file
#   bash tools/ci/format.sh --fix    rewrites them in place
#
# Hand-laid tables that the layout rules would run into one line sit between
# "// clang-format off" and "// clang-format on".
#
# A failing check prints each file's changes as a diff; `--fix` makes them.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$here"

source "$here/tools/common.sh"
format=clang-format-14
command -v "$format" >/dev/null 2>&1 || plexa_install_missing clang-format-14

mapfile -t files < <(git ls-files '*.cpp' '*.h')

if [ "${1:-}" = "--fix" ]; then
  # Twice: clang-format 14 places a comment just above an indented preprocessor line only on its
  # second pass.
  "$format" -i --style=file "${files[@]}"
  "$format" -i --style=file "${files[@]}"
  echo "Formatted ${#files[@]} files."
  exit 0
fi

bad=0
for f in "${files[@]}"; do
  if ! "$format" --style=file "$f" | diff -u --label "$f" --label "$f (formatted)" "$f" - ; then
    bad=$((bad + 1))
  fi
done
if [ "$bad" -gt 0 ]; then
  echo "$bad of ${#files[@]} files are not formatted: bash tools/ci/format.sh --fix" >&2
  exit 1
fi
echo "${#files[@]} files formatted as .clang-format says."

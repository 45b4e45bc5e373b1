#!/usr/bin/env bash
# Builds the Windows executables and tests (tools/build-windows.sh) and runs every test under wine,
# then prints how many were skipped and why. Extra arguments go to ctest.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/windows/env.sh"
bash "$here/tools/build-windows.sh"
plexa_windows_start

status=0
# Every test runs once: a program wine failed to start at all is started again by
# tools/windows/wine-run.sh, which says so in the test's output.
(cd "$build" && ctest --output-on-failure --parallel "$jobs" "$@") | tee "$build/ctest.out" || status=$?
log="$build/Testing/Temporary/LastTest.log"
if [ -f "$log" ]; then
  echo "Skipped on Windows: $(grep -c '(Skipped)$' "$build/ctest.out" || true) test(s), each for the reason printed:"
  # gtest prints "file:line: Skipped" and the reason on the next line.
  awk '/: Skipped$/ { getline reason; sub(/^.*\//, "", $0); print "  " $1 " " reason }' "$log" | sort -u
  grep -h '^\[ NOT CHECKED \]' "$log" | sort -u | sed 's/^/  /' || true
fi
exit "$status"

#!/usr/bin/env bash
# The Windows half of CI: cross-builds Plexa.exe, plexa-batch.exe and the tests with MinGW-w64,
# runs every test under wine (printing how many were skipped and why), checks that plexa-batch on
# Linux and plexa-batch.exe under wine turn one generated folder into the same audio and log, and
# packages the zip. Needs the Linux build (tools/test.sh) first for that comparison.
#
#   bash tools/ci/windows.sh            (PLEXA_WINDOWS_BUILD_DIR, default build-win)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${PLEXA_WINDOWS_BUILD_DIR:-$here/build-win}"
linux_build="${PLEXA_BUILD_DIR:-$here/build}"
jobs="$(nproc)"
start=$(date +%s)

bash "$here/tools/setup-windows.sh" "$build"

# wine's services must be started before any build step runs a program, detached from every
# pipe: started by a build step they inherit its output and the build never ends.
export WINEPREFIX="$build/wine" WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=wine
wineserver -p </dev/null >/dev/null 2>&1 || true
"$wine" wineboot --init </dev/null >/dev/null 2>&1 || true

xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wineserver -k </dev/null >/dev/null 2>&1 || true
}
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 141 190); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1920x1200x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    export DISPLAY=":$n"
    for _ in $(seq 1 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
    break
  done
fi

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/plexa-ccache}"
export CCACHE_BASEDIR="$here"
export CCACHE_NOHASHDIR=1
cmake -S "$here" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$here/cmake/MinGW-w64.cmake" \
  -DPLEXA_WINDOWS_PREFIX="$build/deps" \
  -DGTest_DIR="$build/deps/lib/cmake/GTest" >/dev/null
cmake --build "$build" --parallel "$jobs"
built=$(date +%s)
echo "Windows build: $((built - start)) s"

# Every test, under wine, through CTest (the toolchain names wine as the emulator).
status=0
(cd "$build" && ctest --output-on-failure --parallel "$jobs") | tee "$build/ctest.out" || status=$?
log="$build/Testing/Temporary/LastTest.log"
if [ -f "$log" ]; then
  skipped=$(grep -c '(Skipped)$' "$build/ctest.out" || true)
  echo "Skipped on Windows: $skipped test(s), each for the reason printed:"
  # gtest prints "file:line: Skipped" and the reason on the next line.
  awk '/: Skipped$/ { getline reason; sub(/^.*\//, "", $0); print "  " $1 " " reason }' "$log" | sort -u
  grep -h '^\[ NOT CHECKED \]' "$log" | sort -u | sed 's/^/  /' || true
fi
[ "$status" -eq 0 ] || { echo "Windows tests failed"; exit "$status"; }

# The same generated folder through both builds: same files, same audio, same log lines.
if [ -x "$linux_build/plexa-batch" ] && [ -x "$linux_build/plexa_compare_runs" ]; then
  work="$(mktemp -d)"
  # The same folder name on both sides: the log names files as "/<folder>/<file>".
  a="$work/linux/Session" b="$work/windows/Session"
  mkdir -p "$work/linux" "$work/windows"
  "$linux_build/plexa_compare_runs" make "$a"
  cp -r "$a" "$b"
  for opts in "--bit-depth 24 --normalise -1 --join-lr" "--sample-rate 44100 --bit-depth 16 --strip-silent-side --convert-to-wav"; do
    rm -rf "$a/plx" "$b/plx"
    # shellcheck disable=SC2086
    "$linux_build/plexa-batch" $opts "$a" >"$work/linux.out"
    # shellcheck disable=SC2086
    "$wine" "$build/plexa-batch.exe" $opts "$(winepath -w "$b")" >"$work/windows.out" </dev/null
    echo "Linux and Windows runs with $opts:"
    "$linux_build/plexa_compare_runs" compare "$a" "$b"
  done
  rm -rf "$work"
else
  echo "No Linux build in $linux_build: the cross-platform comparison needs tools/test.sh first" >&2
  exit 1
fi

bash "$here/tools/package-windows.sh" "$build"
echo "Windows CI: $(( $(date +%s) - start )) s"

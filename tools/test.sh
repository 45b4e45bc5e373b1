#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Window tests need a display: without one,
# a private Xvfb server is started for the run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${PLEXA_BUILD_DIR:-$here/build}"
bash "$here/tools/setup.sh"
# The benchmarks are built (never run) so they keep compiling.
bash "$here/tools/build.sh" -DPLEXA_BUILD_BENCH=ON

xvfb_pid=""
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  for n in $(seq 91 140); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1920x1200x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    export DISPLAY=":$n"
    for _ in $(seq 1 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
    break
  done
fi

cd "$build"
ctest --output-on-failure --parallel "$(nproc)" "$@"

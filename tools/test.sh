#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Window tests need a display: without one,
# a private Xvfb server is started for the run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${PLEXA_BUILD_DIR:-$here/build}"
bash "$here/tools/setup.sh"
# The benchmarks are built (never run) so they keep compiling.
bash "$here/tools/build.sh" -DPLEXA_BUILD_BENCH=ON

source "$here/tools/common.sh"
plexa_xvfb_pid=""
cleanup() { [ -n "$plexa_xvfb_pid" ] && kill "$plexa_xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  plexa_start_xvfb 91 140 || true
fi

cd "$build"
ctest --output-on-failure --parallel "$(nproc)" "$@"

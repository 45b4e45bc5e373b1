#!/usr/bin/env bash
# Configures and builds Plexa in build/ (Release with debug info). Extra arguments go to cmake.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${PLEXA_BUILD_DIR:-$here/build}"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/plexa-ccache}"
export CCACHE_BASEDIR="$here"
# Build folders share one cache: without this, ccache keys debug builds on the folder they run in.
export CCACHE_NOHASHDIR=1
cmake -S "$here" -B "$build" -G Ninja "$@"
cmake --build "$build" --parallel "$(nproc)"

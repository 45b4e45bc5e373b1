#!/usr/bin/env bash
# Configures and builds Plexa in build/ (Release with debug info). Extra arguments go to cmake.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${PLEXA_BUILD_DIR:-$here/build}"
source "$here/tools/common.sh"
plexa_use_ccache
cmake -S "$here" -B "$build" -G Ninja "$@"
cmake --build "$build" --parallel "$(nproc)"

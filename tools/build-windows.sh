#!/usr/bin/env bash
# Installs what is missing, cross-builds the Windows libraries once, and builds Plexa.exe,
# plexa-batch.exe (static: no DLLs beside them) and the tests into build-win/.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/windows/env.sh"
bash "$here/tools/setup-windows.sh" "$build"
plexa_windows_start
cmake -S "$here" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$here/cmake/MinGW-w64.cmake" \
  -DPLEXA_WINDOWS_PREFIX="$build/deps" \
  -DGTest_DIR="$build/deps/lib/cmake/GTest" "$@" >/dev/null
cmake --build "$build" --parallel "$jobs"
echo "Built $(ls "$build"/Plexa_artefacts/*/Plexa.exe) and $build/plexa-batch.exe"

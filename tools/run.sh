#!/usr/bin/env bash
# Installs what is missing, builds, and starts Plexa.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/tools/setup.sh"
bash "$here/tools/build.sh"
exec "${PLEXA_BUILD_DIR:-$here/build}/Plexa_artefacts/RelWithDebInfo/Plexa" "$@"

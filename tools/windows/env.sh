# Sourced by the Windows scripts: the build folder, a private wine prefix whose services are
# started first and detached, a display for wine (a private Xvfb when there is none) and ccache.
# wine's services must run before any build step starts a program: started by a build step, they
# inherit its output pipe and the build never ends.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${PLEXA_WINDOWS_BUILD_DIR:-$here/build-win}"
jobs="$(nproc)"
source "$here/tools/common.sh"

export WINEPREFIX="${WINEPREFIX:-$build/wine}" WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=wine

plexa_xvfb_pid=""
plexa_windows_cleanup() {
  [ -n "$plexa_xvfb_pid" ] && kill "$plexa_xvfb_pid" 2>/dev/null || true
  wineserver -k </dev/null >/dev/null 2>&1 || true
}

plexa_windows_start() {
  trap plexa_windows_cleanup EXIT
  if [ -z "${DISPLAY:-}" ]; then
    plexa_start_xvfb 141 190 || true
  fi
  mkdir -p "$WINEPREFIX"
  wineserver -p </dev/null >/dev/null 2>&1 || true
  "$wine" wineboot --init </dev/null >/dev/null 2>&1 || true
}

plexa_use_ccache

# Sourced by the Windows scripts: the build folder, a private wine prefix whose services are
# started first and detached, a display for wine (a private Xvfb when there is none) and ccache.
# wine's services must run before any build step starts a program: started by a build step, they
# inherit its output pipe and the build never ends.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${PLEXA_WINDOWS_BUILD_DIR:-$here/build-win}"
jobs="$(nproc)"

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
    for n in $(seq 141 190); do
      [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
      Xvfb ":$n" -screen 0 1920x1200x24 -nolisten tcp >/dev/null 2>&1 &
      plexa_xvfb_pid=$!
      export DISPLAY=":$n"
      for _ in $(seq 1 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
      break
    done
  fi
  mkdir -p "$WINEPREFIX"
  wineserver -p </dev/null >/dev/null 2>&1 || true
  "$wine" wineboot --init </dev/null >/dev/null 2>&1 || true
}

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/plexa-ccache}"
export CCACHE_BASEDIR="$here"
export CCACHE_NOHASHDIR=1

# shellcheck shell=bash
# Shared by the scripts in tools/ (sourced, not run): package installs, the shared compiler cache
# and a private X server.
plexa_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Installs those of the named Debian packages that are not installed yet (as root, or with sudo).
plexa_install_missing() {
  local missing=() p sudo=""
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ "${#missing[@]}" -eq 0 ] && return 0
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# One ccache for every build folder and worktree: without CCACHE_NOHASHDIR, ccache keys debug
# builds on the folder they run in.
plexa_use_ccache() {
  export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/plexa-ccache}"
  export CCACHE_BASEDIR="$plexa_root"
  export CCACHE_NOHASHDIR=1
}

# plexa_start_xvfb FIRST LAST: starts Xvfb on the first free display number of the range, exports
# DISPLAY and leaves the server's pid in plexa_xvfb_pid; fails when every number is taken.
# The server never resets (-noreset): a resetting server can drop a client that connects just as
# the last one leaves, which with test programs coming and going happens now and then. A number another
# server took at the same moment is given up: the lock file names the server that holds it.
plexa_start_xvfb() {
  local n
  for n in $(seq "$1" "$2"); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1920x1200x24 -nolisten tcp -noreset >/dev/null 2>&1 &
    plexa_xvfb_pid=$!
    for _ in $(seq 1 50); do
      [ -e "/tmp/.X11-unix/X$n" ] && [ "$(tr -d ' ' <"/tmp/.X$n-lock" 2>/dev/null)" = "$plexa_xvfb_pid" ] && break
      kill -0 "$plexa_xvfb_pid" 2>/dev/null || break
      sleep 0.1
    done
    if [ "$(tr -d ' ' <"/tmp/.X$n-lock" 2>/dev/null)" = "$plexa_xvfb_pid" ]; then
      export DISPLAY=":$n"
      return 0
    fi
    kill "$plexa_xvfb_pid" 2>/dev/null || true
    plexa_xvfb_pid=""
  done
  echo "no free display number for Xvfb" >&2
  return 1
}

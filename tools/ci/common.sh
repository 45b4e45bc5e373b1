# Shared by the CI gate scripts (sourced, not run).

step() { printf '\n==> %s  [%s]\n' "$1" "$(date -u +%H:%M:%S)"; }

# clang and its sanitizer and libFuzzer runtimes, installed only when missing.
ensure_clang() {
  local missing=()
  command -v clang++ >/dev/null 2>&1 || missing+=(clang)
  if ! dpkg-query -W -f='${Status}' libclang-rt-dev 2>/dev/null | grep -q "install ok installed"; then
    missing+=(libclang-rt-dev)
  fi
  if [ "${#missing[@]}" -gt 0 ]; then
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    echo "Installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# The fuzz targets a build folder defines (one per fuzz/*.cpp that Fuzz.cmake makes a target of).
fuzz_targets() {
  local dir="$1"
  ninja -C "$dir" -t targets all 2>/dev/null | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): .*/\1/p' | sort -u
}

# Runs the command with a display: the caller's, or a private Xvfb started for it.
with_display() {
  if [ -n "${DISPLAY:-}" ]; then
    "$@"
    return
  fi
  local n pid status
  for n in $(seq 141 190); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1920x1200x24 -nolisten tcp >/dev/null 2>&1 &
    pid=$!
    for _ in $(seq 1 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
    status=0
    DISPLAY=":$n" "$@" || status=$?
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    return "$status"
  done
  echo "no free display number for Xvfb" >&2
  return 1
}

# shellcheck shell=bash
# Shared by the CI gate scripts (sourced, not run): the root, the build folders and job count the
# gates share, the shared compiler cache, and clang.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
asan_dir="${PLEXA_CI_ASAN_DIR:-$here/build-ci-asan}"
tsan_dir="${PLEXA_CI_TSAN_DIR:-$here/build-ci-tsan}"
jobs="${PLEXA_CI_JOBS:-$(nproc)}"
source "$here/tools/common.sh"
plexa_use_ccache

step() { printf '\n==> %s  [%s]\n' "$1" "$(date -u +%H:%M:%S)"; }

# clang and its sanitizer and libFuzzer runtimes, installed only when missing.
ensure_clang() {
  local packages=(libclang-rt-dev)
  command -v clang++ >/dev/null 2>&1 || packages+=(clang)
  plexa_install_missing "${packages[@]}"
}

# The clang ASan + UBSan build, with the fuzz targets: the sanitizer gate runs its tests, the fuzz
# gate its fuzz targets, and JUCE is compiled once for both.
configure_asan_build() {
  cmake -S "$here" -B "$asan_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DPLEXA_SANITIZE=ON -DPLEXA_BUILD_FUZZ=ON -DPLEXA_BUILD_TESTS=ON -DPLEXA_BUILD_BENCH=OFF -DPLEXA_WERROR=OFF >/dev/null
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
  local plexa_xvfb_pid="" status=0
  plexa_start_xvfb 141 190 || return 1
  "$@" || status=$?
  kill "$plexa_xvfb_pid" 2>/dev/null || true
  wait "$plexa_xvfb_pid" 2>/dev/null || true
  unset DISPLAY
  return "$status"
}

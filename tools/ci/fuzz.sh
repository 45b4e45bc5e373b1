#!/usr/bin/env bash
# CI gate: every libFuzzer target runs for a bounded time (PLEXA_FUZZ_SECONDS, default 60) from
# its seed corpus, under AddressSanitizer and UndefinedBehaviorSanitizer. A crash, leak, hang,
# out-of-memory or sanitizer report fails the gate.
#
# Uses the clang ASan + UBSan build of tools/ci/sanitizers.sh (build-ci-asan), building it when
# absent. Seeds: a target's committed seeds in fuzz/seeds/<target>/ and whatever a built seed
# generator (an executable named fuzz_seed_corpus or make_fuzz_corpus in the build folder, given
# the corpus folder as its argument) writes; libFuzzer starts from an empty input otherwise.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
asan_dir="${PLEXA_CI_ASAN_DIR:-$here/build-ci-asan}"
seconds="${PLEXA_FUZZ_SECONDS:-60}"
jobs="${PLEXA_CI_JOBS:-$(nproc)}"

source "$here/tools/ci/common.sh"
ensure_clang

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/plexa-ccache}"
export CCACHE_BASEDIR="$here"
export CCACHE_NOHASHDIR=1
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

if [ ! -f "$asan_dir/build.ninja" ]; then
  cmake -S "$here" -B "$asan_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DPLEXA_SANITIZE=ON -DPLEXA_BUILD_FUZZ=ON -DPLEXA_BUILD_TESTS=ON -DPLEXA_BUILD_BENCH=OFF >/dev/null
fi

mapfile -t targets < <(fuzz_targets "$asan_dir" | grep -v -e '^fuzz_seed_corpus$')
if [ "${#targets[@]}" -eq 0 ]; then
  echo "no fuzz targets in $asan_dir" >&2
  exit 1
fi
step "building ${targets[*]}"
extra=()
for gen in fuzz_seed_corpus make_fuzz_corpus; do
  ninja -C "$asan_dir" -t targets all 2>/dev/null | grep -q "^$gen: " && extra+=("$gen")
done
cmake --build "$asan_dir" --parallel "$jobs" --target "${targets[@]}" "${extra[@]}"

corpus_root="$asan_dir/fuzz-corpus"
for target in "${targets[@]}"; do
  corpus="$corpus_root/$target"
  rm -rf "$corpus"
  mkdir -p "$corpus"
  [ -d "$here/fuzz/seeds/$target" ] && cp -r "$here/fuzz/seeds/$target/." "$corpus/"
  for gen in "${extra[@]}"; do
    "$asan_dir/$gen" "$corpus" >/dev/null
  done

  step "fuzzing $target for ${seconds}s from $(find "$corpus" -type f | wc -l) seeds"
  # Findings (crash-*, leak-*, timeout-*) land in the build folder for the log to name.
  (cd "$asan_dir" && "./$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 -print_final_stats=1 "$corpus")
done

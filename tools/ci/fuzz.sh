#!/usr/bin/env bash
# CI gate: every libFuzzer target runs for a bounded time (PLEXA_FUZZ_SECONDS, default 60) from
# its seed corpus, under AddressSanitizer and UndefinedBehaviorSanitizer. A crash, leak, hang,
# out-of-memory or sanitizer report fails the gate.
#
# Uses the clang ASan + UBSan build of tools/ci/sanitizers.sh (build-ci-asan), building it when
# absent. Seeds of target fuzz_NAME: what the engine suite's seed-corpus test writes for NAME
# (FuzzInputs.SeedCorpus*, given PLEXA_FUZZ_SEED_DIR), the kept failing inputs in
# fuzz/regressions/NAME/, and fuzz/seeds/fuzz_NAME/ when present.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
seconds="${PLEXA_FUZZ_SECONDS:-60}"
ensure_clang

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

[ -f "$asan_dir/build.ninja" ] || configure_asan_build

mapfile -t targets < <(fuzz_targets "$asan_dir")
if [ "${#targets[@]}" -eq 0 ]; then
  echo "no fuzz targets in $asan_dir" >&2
  exit 1
fi
step "building ${targets[*]}"
cmake --build "$asan_dir" --parallel "$jobs" --target "${targets[@]}" plexa_engine_tests

corpus_root="$asan_dir/fuzz-corpus"
rm -rf "$corpus_root"
mkdir -p "$corpus_root"

# The suite makes the seed corpus (real audio of every kind, reaching the writers).
seed_tests="$("$asan_dir/plexa_engine_tests" --gtest_list_tests 2>/dev/null | awk '/^[^ ]/{suite=$1} /^  SeedCorpus/{print suite $1}')"
if [ -n "$seed_tests" ]; then
  step "making the seed corpus (${seed_tests//$'\n'/ })"
  seed_home="$(mktemp -d)"
  HOME="$seed_home" XDG_CONFIG_HOME="$seed_home/.config" PLEXA_FUZZ_SEED_DIR="$corpus_root" \
    "$asan_dir/plexa_engine_tests" --gtest_filter="$(echo "$seed_tests" | paste -sd:)" >/dev/null
  rm -rf "$seed_home"
fi

for target in "${targets[@]}"; do
  name="${target#fuzz_}"
  corpus="$corpus_root/$name"
  mkdir -p "$corpus"
  for extra in "$here/fuzz/regressions/$name" "$here/fuzz/seeds/$target"; do
    if [ -d "$extra" ]; then find "$extra" -type f ! -name '.keep' -exec cp {} "$corpus/" \; ; fi
  done

  step "fuzzing $target for ${seconds}s from $(find "$corpus" -type f | wc -l) seeds"
  # Findings (crash-*, leak-*, timeout-*) land in the build folder for the log to name.
  (cd "$asan_dir" && "./$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 -print_final_stats=1 "$corpus")
done

#!/usr/bin/env bash
# CI gate: the engine and batch-tool tests on a build whose own code (engine/, preflight/'s
# engine part, tools/batch/) is instrumented for coverage (gcc --coverage, -DPLEXA_COVERAGE=ON;
# JUCE is not instrumented), then gcovr's report: the line and branch coverage of engine/ and
# preflight/ printed in the log, an HTML report with every file's lines and branches in
# build-ci-coverage/coverage/index.html. A failing test fails the gate; the figures do not.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cov_dir="${PLEXA_CI_COVERAGE_DIR:-$here/build-ci-coverage}"
plexa_install_missing gcovr

step "configuring the coverage build in $cov_dir"
cmake -S "$here" -B "$cov_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLEXA_COVERAGE=ON \
  -DPLEXA_BUILD_TESTS=ON -DPLEXA_BUILD_BENCH=OFF >/dev/null
step "building the engine and batch tests"
cmake --build "$cov_dir" --parallel "$jobs" --target plexa_engine_tests plexa_batch_tests plexa-batch

# Counts of an earlier run would add to this one's.
find "$cov_dir" -name '*.gcda' -delete
step "running the engine and batch tests"
(cd "$cov_dir" && ctest --output-on-failure --parallel "$jobs" -L 'plexa_engine_tests|plexa_batch_tests')

step "coverage"
report="$cov_dir/coverage"
rm -rf "$report"
mkdir -p "$report"
common=(--root "$here" --object-directory "$cov_dir" --exclude-unreachable-branches --exclude-throw-branches)
gcovr "${common[@]}" --filter "$here/engine/" --filter "$here/preflight/" --filter "$here/tools/batch/" \
  --html-details "$report/index.html" >/dev/null
for part in engine preflight; do
  # The per-file table goes into the report folder (never to /dev/null: gcovr replaces the file it
  # is given).
  summary="$(gcovr "${common[@]}" --filter "$here/$part/" --print-summary --txt "$report/$part.txt" --branches)"
  printf '%s/: %s; %s\n' "$part" "$(grep '^lines:' <<<"$summary")" "$(grep '^branches:' <<<"$summary")"
done
echo "HTML report: $report/index.html"

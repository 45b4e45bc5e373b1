#!/usr/bin/env bash
# CI gate: the engine, preflight, run and batch tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the tests that start and stop the preflight, run and controller
# threads under ThreadSanitizer. Any sanitizer report fails the gate.
#
# The ASan + UBSan build is made with clang and also holds the fuzz targets, so tools/ci/fuzz.sh
# reuses it (JUCE is compiled once for both). Build folders: build-ci-asan, build-ci-tsan
# (PLEXA_CI_ASAN_DIR / PLEXA_CI_TSAN_DIR override them). Warnings are the normal gcc build's gate
# (-Werror there); clang's further warnings are shown here but do not stop the sanitizer gates.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_clang

# Reports stop the program (UBSan would otherwise print and carry on); the suppressions of
# tools/sanitizers/ stay in force through the programs' built-in defaults.
export ASAN_OPTIONS="abort_on_error=0:halt_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

step "ASan + UBSan build (clang)"
configure_asan_build
cmake --build "$asan_dir" --parallel "$jobs" --target plexa_engine_tests plexa_batch_tests plexa-batch \
  $(fuzz_targets "$asan_dir")

step "engine, preflight, run and batch tests under ASan + UBSan"
(cd "$asan_dir" && ctest --output-on-failure --parallel "$jobs" -L '^(plexa_engine_tests|plexa_batch_tests)$')

step "ThreadSanitizer build (clang)"
cmake -S "$here" -B "$tsan_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DPLEXA_SANITIZE_THREAD=ON -DPLEXA_BUILD_TESTS=ON -DPLEXA_BUILD_BENCH=OFF -DPLEXA_WERROR=OFF >/dev/null
cmake --build "$tsan_dir" --parallel "$jobs" --target plexa_app_tests plexa_engine_tests plexa_batch_tests plexa-batch Plexa

# Every test that runs a worker thread and stops it: the preflight thread, the processing thread
# and the controller that owns them (the window's tests), and the runs' job threads, whatever
# suite they are added to.
tsan_tests='(^|/)(MainComponent|Controller|FolderScanThread|ScanThread|ProcessingJobsTest|JobThreadsTest|PreflightJobsTest|BatchJobs)[A-Za-z0-9_]*\.'
step "thread tests under ThreadSanitizer"
with_display bash -c "cd '$tsan_dir' && ctest --output-on-failure --parallel '$jobs' -L '^(plexa_app_tests|plexa_engine_tests|plexa_batch_tests)\$' -R '$tsan_tests' --no-tests=error"

#!/usr/bin/env bash
# The whole test run: the driver's x64 Windows kernel-mode build and import
# check, the -Werror build with every test, the address and
# undefined-behaviour sanitizer build with every test, the stress tests
# under the thread sanitizer, and the fuzz targets: every corpus replayed and
# each target fuzzed for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
jobs=$(nproc)

# The driver for its real target: x64 Windows kernel mode.
./scripts/wintarget.sh

cmake -S . -B build/default -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/default -j"$jobs"
ctest --test-dir build/default --output-on-failure -j"$jobs"

cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DTAVONDIS_SANITIZE=ON >/dev/null
cmake --build build/asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j"$jobs"

cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVONDIS_TSAN=ON >/dev/null
# Only the stress tests run under the thread sanitizer.
cmake --build build/tsan -j"$jobs" --target tav_stress_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan --output-on-failure -j"$jobs" -L stress

# libFuzzer targets: every corpus replayed, then 10 s of fuzzing each (or a
# count of inputs, whichever ends first), two at a time on two cores.
./scripts/fuzz_ci.sh "${TAVONDIS_FUZZ_SECONDS:-10}"

#!/usr/bin/env bash
# Installs what is missing, builds the agent and runs every test: the whole suite in a release
# build and the Node host library's tests against it, a plain -O3 Release build with warnings as
# errors, the suite again under AddressSanitizer + UndefinedBehaviorSanitizer and under
# ThreadSanitizer, Clang's thread-safety analysis over src/, clang-format and clang-tidy, and
# every fuzz target over its corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

./tools/bootstrap.sh test

jobs=$(nproc)
export CTEST_OUTPUT_ON_FAILURE=1
# Long end-to-end tests run in the release configuration only.
slow_labels='slow|soak'

# Each stage ends with its wall time and the CPU time (user + system) of everything it ran: the
# figures README's test section gives per stage.
cpu_seconds() {
  local -a stat
  read -r -a stat </proc/$$/stat
  echo $(((stat[15] + stat[16]) / $(getconf CLK_TCK)))
}
stage=""
end_stage() {
  if [[ -n $stage ]]; then
    printf '=== %s: %d s wall, %d s CPU ===\n' "$stage" $((SECONDS - stage_wall)) \
      $(($(cpu_seconds) - stage_cpu))
  fi
}
trap end_stage EXIT
section() {
  end_stage
  stage=$* stage_wall=$SECONDS stage_cpu=$(cpu_seconds)
  printf '\n=== %s ===\n' "$*"
}

section "release build and the whole suite"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
# Twice as many tests as cores: most of the long ones wait on processes, desktops and servers,
# and the suite must pass under that load anyway.
ctest --preset release -j "$((2 * jobs))"

section "the Node host library (hosts/node) against the release build's agent"
# From its lock file; the tests download nothing and start the agent and the policy service of
# the release build.
(
  cd hosts/node
  npm ci --no-audit --no-fund --loglevel=error
  npm run --silent build
  PROCTOR_BUILD_DIR=$root/build/release npm test
)

section "plain Release build (-O3), warnings as errors"
# Built as a packager builds, with CMake's own Release flags: the optimiser warns at -O3 where
# the presets' RelWithDebInfo (-O2) does not reach. What ships, without the tests.
cmake -S . -B build/plain-release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DPROCTOR_BUILD_TESTS=OFF -DPROCTOR_BUILD_BENCHMARKS=OFF \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build build/plain-release -j "$jobs"

section "Clang thread-safety analysis of src/ (compile-only)"
./tools/thread_safety_check.py build/release

section "clang-format and clang-tidy (compile-only)"
./tools/lint.sh build/release

section "AddressSanitizer + UndefinedBehaviorSanitizer"
# The sanitizer presets set PROCTOR_TEST_TIME_SCALE: every test waits longer for what it expects
# and gets a longer ctest time limit, in proportion to how much slower the build runs.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1
export LSAN_OPTIONS=suppressions=$root/tests/lsan-suppressions.txt:print_suppressions=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs" -LE "$slow_labels"
unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS

section "ThreadSanitizer (Qt's GUI is not instrumented: its tests are left out)"
export TSAN_OPTIONS=suppressions=$root/tests/tsan-suppressions.txt:halt_on_error=1:second_deadlock_stack=1
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
ctest --preset tsan -j "$jobs" -LE "$slow_labels|gui"
unset TSAN_OPTIONS

section "fuzz targets over their corpora"
./tools/fuzz_regression.sh

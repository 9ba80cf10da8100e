#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target once over its seed corpus and its committed
# crash inputs, without fuzzing. Takes seconds once built; exits non-zero if any input fails.
set -euo pipefail
cd "$(dirname "$0")/.."

source_dir=$PWD
fuzz_dir=$source_dir/tests/fuzz
build_dir=$source_dir/build/fuzz
targets=(host_line token_reply rules_reply registry_reply settings_file device_readings rule_matcher)

if [[ ! -f $build_dir/build.ninja ]]; then
  cmake --preset fuzz >/dev/null
fi
cmake --build "$build_dir" --target proctor_fuzzers -j "$(nproc)" >/dev/null

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

mkdir -p "$build_dir/regression-failures"
log_dir=$(mktemp -d)
trap 'rm -rf "$log_dir"' EXIT

failed=()
for target in "${targets[@]}"; do
  inputs=("$fuzz_dir/corpus/$target")
  if [[ -d $fuzz_dir/regressions/$target ]]; then
    inputs+=("$fuzz_dir/regressions/$target")
  fi
  count=$(find "${inputs[@]}" -type f | wc -l)
  log=$log_dir/$target.log
  # -runs=0 runs each input once and fuzzes nothing; the corpus directories stay untouched.
  if "$build_dir/tests/fuzz/fuzz_$target" -runs=0 -timeout=10 \
    -artifact_prefix="$build_dir/regression-failures/$target-" "${inputs[@]}" >"$log" 2>&1; then
    echo "fuzz regression $target: $count inputs passed"
  else
    echo "fuzz regression $target: FAILED" >&2
    tail -n 40 "$log" >&2
    failed+=("$target")
  fi
done

if ((${#failed[@]} > 0)); then
  echo "fuzz regression failed: ${failed[*]}" >&2
  exit 1
fi

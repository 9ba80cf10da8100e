#!/usr/bin/env bash
# Runs a fuzzing campaign: each target for a while, several at once, starting from its committed
# seed corpus. Findings, the grown corpora and a summary go to build/fuzz/campaign/.
#
#   tools/fuzz_campaign.sh [SECONDS_PER_TARGET] [TARGET...]
#
# SECONDS_PER_TARGET defaults to 600; targets default to all. FUZZ_JOBS (default 4) is how many
# targets run at once, one core each. A crash, leak or timeout input is kept as
# build/fuzz/campaign/<target>/crash-* (or leak-*, timeout-*); once its cause is fixed, commit it
# under tests/fuzz/regressions/<target>/ so that tools/fuzz_regression.sh replays it.
set -euo pipefail
cd "$(dirname "$0")/.."

source_dir=$PWD
fuzz_dir=$source_dir/tests/fuzz
build_dir=$source_dir/build/fuzz
campaign_dir=$build_dir/campaign
all_targets=(host_line token_reply rules_reply registry_reply settings_file device_readings
  rule_matcher)
json_targets=" host_line token_reply rules_reply registry_reply "

seconds=${1:-600}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=("${all_targets[@]}")
fi
jobs=${FUZZ_JOBS:-4}

if [[ ! -f $build_dir/build.ninja ]]; then
  cmake --preset fuzz >/dev/null
fi
cmake --build "$build_dir" --target proctor_fuzzers -j "$jobs" >/dev/null

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

findings_in() {
  find "$1" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
    -o -name 'oom-*' \) | wc -l
}

# Fuzzes one target until its time is up. A finding ends a libFuzzer run; the target is then
# started again on its grown corpus for the time left, up to 20 findings.
run_target() {
  local target=$1
  local dir=$campaign_dir/$target
  mkdir -p "$dir/corpus"
  cp -n "$fuzz_dir/corpus/$target"/* "$dir/corpus/" 2>/dev/null || true
  local dictionary=$dir/dictionary
  : >"$dictionary"
  if [[ $json_targets == *" $target "* ]]; then
    cat "$fuzz_dir/dictionaries/json.dict" >>"$dictionary"
  fi
  cat "$fuzz_dir/dictionaries/$target.dict" >>"$dictionary"
  : >"$dir/log"
  local deadline=$((SECONDS + seconds))
  while ((SECONDS < deadline)); do
    if "$build_dir/tests/fuzz/fuzz_$target" "$dir/corpus" \
      -dict="$dictionary" -max_total_time=$((deadline - SECONDS)) -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/" >>"$dir/log" 2>&1; then
      break
    fi
    if (($(findings_in "$dir") >= 20)); then
      break
    fi
  done
}

summarise() {
  local target=$1
  local dir=$campaign_dir/$target
  local execs cov corpus
  execs=$(awk '/stat::number_of_executed_units/ {sum += $2} END {print sum + 0}' "$dir/log")
  cov=$(grep -oE 'cov: [0-9]+' "$dir/log" | tail -n 1 | awk '{print $2}')
  corpus=$(find "$dir/corpus" -type f | wc -l)
  printf '| %s | %s | %s | %s | %s |\n' "$target" "$execs" "${cov:-?}" "$corpus" \
    "$(findings_in "$dir")"
}

mkdir -p "$campaign_dir"
echo "Fuzzing ${targets[*]} for $seconds s each, $jobs at once" >&2
running=0
for target in "${targets[@]}"; do
  run_target "$target" &
  running=$((running + 1))
  if ((running >= jobs)); then
    wait -n
    running=$((running - 1))
  fi
done
wait

{
  echo "| target | executions | coverage (points) | corpus | findings |"
  echo "|---|---|---|---|---|"
  for target in "${targets[@]}"; do
    summarise "$target"
  done
} | tee "$campaign_dir/summary.md"

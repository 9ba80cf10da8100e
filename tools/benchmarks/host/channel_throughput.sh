#!/usr/bin/env bash
# Throughput of the host channel: 1,000,000 lines of an unrecognised command piped into the
# agent, every echo line flushed, next to the floor (one write per line, no parsing) and jq.
# Usage: channel_throughput.sh BUILD_DIR [LINES]
set -euo pipefail
build=${1:?build directory}
lines=${2:-1000000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

input=$work/input.jsonl
awk -v n="$lines" 'BEGIN { for (i = 0; i < n; i++) print "{\"type\":\"app.message\",\"data\":{\"type\":\"unknown-command\"}}" }' >"$input"

seconds() { date +%s.%N; }

# Each program and its reader get a core of their own, so that the scheduler's placement does
# not decide the figures.
program_cpu=${PROGRAM_CPU:-2}
reader_cpu=${READER_CPU:-3}
pin() { taskset -c "$1" "${@:2}"; }

run_floor() {
  local start end
  start=$(seconds)
  pin "$program_cpu" "$build/tools/benchmarks/host/line_echo_floor" <"$input" |
    pin "$reader_cpu" wc -l >/dev/null
  end=$(seconds)
  echo "$end - $start" | bc
}

run_jq() {
  local start end
  start=$(seconds)
  pin "$program_cpu" jq -c . <"$input" | pin "$reader_cpu" wc -l >/dev/null
  end=$(seconds)
  echo "$end - $start" | bc
}

run_agent() {
  local start end agent
  rm -f "$work/output"
  mkfifo "$work/output"
  start=$(seconds)
  env -u DISPLAY -u WAYLAND_DISPLAY PROCTOR_AGENT_CONFIG=/dev/null PULSE_SERVER=unix:/nonexistent \
    taskset -c "$program_cpu" "$build/src/app/proctor-agent" <"$input" >"$work/output" 2>/dev/null &
  agent=$!
  # The agent keeps running after its input ends; the reader stops at the line that says so.
  pin "$reader_cpu" grep -m1 -F '"message":"Input source cancelled"' <"$work/output" >/dev/null
  end=$(seconds)
  kill "$agent"
  wait "$agent" 2>/dev/null || true
  echo "$end - $start" | bc
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

runs=${RUNS:-5}
floor=$(for _ in $(seq "$runs"); do run_floor; done | median)
jq_time=$(for _ in $(seq "$runs"); do run_jq; done | median)
agent=$(for _ in $(seq "$runs"); do run_agent; done | median)

printf '%-10s %8s %14s %10s\n' program seconds lines/second vs-floor
for name in floor jq agent; do
  case $name in floor) t=$floor ;; jq) t=$jq_time ;; agent) t=$agent ;; esac
  printf '%-10s %8.3f %14.0f %10.2f\n' "$name" "$t" "$(echo "$lines / $t" | bc -l)" "$(echo "$t / $floor" | bc -l)"
done

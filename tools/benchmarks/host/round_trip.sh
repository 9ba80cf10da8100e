#!/usr/bin/env bash
# Command round trip of the agent next to the floor (`cat`), in the same run.
# Usage: round_trip.sh BUILD_DIR [COUNT] [ping]
set -euo pipefail
build=${1:?build directory}
count=${2:-10000}
command=${3:-}
export PROCTOR_AGENT_CONFIG=/dev/null PULSE_SERVER=unix:/nonexistent
unset DISPLAY WAYLAND_DISPLAY
"$build/tools/benchmarks/host/round_trip" /bin/cat "$count" $command
"$build/tools/benchmarks/host/round_trip" "$(realpath "$build/src/app/proctor-agent")" "$count" $command 2>/dev/null

#!/usr/bin/env bash
# Wake-ups per minute of each thread of an idle headless agent: no display, no settings (so no
# policy-service traffic), the host's pipe open and silent. Runs twice: without a sound server
# and with a private PulseAudio daemon holding one null sink. A wake-up is a context switch of
# the thread, voluntary (it slept and was woken) or not, from /proc/PID/task/TID/status.
# Usage: wakeups.sh BUILD_DIR [SECONDS]
set -euo pipefail
build=${1:?build directory}
seconds=${2:-60}
agent=$(realpath "$build/src/app/proctor-agent")
work=$(mktemp -d)
agent_pid=
pulse_pid=
cleanup() {
  for pid in $agent_pid $pulse_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# "TID VOLUNTARY INVOLUNTARY" for each thread of `pid`.
switches() {
  local task
  for task in /proc/"$1"/task/*; do
    awk -v tid="${task##*/}" -v name="$(cat "$task/comm")" '/^voluntary_ctxt_switches/ { voluntary = $2 }
      /^nonvoluntary_ctxt_switches/ { involuntary = $2 }
      END { print tid, name, voluntary, involuntary }' "$task/status"
  done
}

measure() {
  local label=$1
  mkfifo "$work/host-$label"
  exec 3<>"$work/host-$label"
  env -u DISPLAY -u WAYLAND_DISPLAY PROCTOR_AGENT_CONFIG=/dev/null "$agent" \
    <&3 >"$work/agent-$label.log" 2>&1 &
  agent_pid=$!
  sleep 5  # start-up: the first device listing, the first tick
  switches "$agent_pid" >"$work/before"
  sleep "$seconds"
  switches "$agent_pid" >"$work/after"
  printf '%s, %s s:\n' "$label" "$seconds"
  # The main thread's id is the process id; the HTTP worker is "http-worker", libpulse's own
  # thread "threaded-ml", and the other one reads the host's lines.
  join "$work/before" "$work/after" | sort -n | awk -v seconds="$seconds" -v pid="$agent_pid" \
    '{ printf "  %-14s %5.1f wake-ups per minute (%.1f preemptions)\n",
       ($1 == pid ? "main" : ($2 == "proctor-agent" ? "host-reader" : $2)), ($6 - $3) * 60 / seconds, ($7 - $4) * 60 / seconds }'
  kill "$agent_pid"
  wait "$agent_pid" 2>/dev/null || true
  agent_pid=
  exec 3>&-
}

printf 'autospawn = no\n' >"$work/client.conf"
export PULSE_CLIENTCONFIG=$work/client.conf
PULSE_SERVER=unix:$work/no-sound-server measure "without a sound server"

pulse=$work/pulse
mkdir -p "$pulse/home/.config" "$pulse/xdg" "$pulse/run" "$pulse/state"
chmod 700 "$pulse/xdg" "$pulse/run"
export HOME=$pulse/home XDG_CONFIG_HOME=$pulse/home/.config XDG_RUNTIME_DIR=$pulse/xdg \
  PULSE_RUNTIME_PATH=$pulse/run PULSE_STATE_PATH=$pulse/state PULSE_SERVER=unix:$pulse/run/native
setsid pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --log-target=stderr \
  --realtime=no --high-priority=no \
  -L "module-native-protocol-unix socket=$pulse/run/native auth-anonymous=1" \
  -L "module-null-sink sink_name=benchmark_sink" >"$pulse/daemon.log" 2>&1 &
pulse_pid=$!
for _ in $(seq 50); do
  pactl info >/dev/null 2>&1 && break
  sleep 0.1
done
measure "with a PulseAudio server and one null sink"

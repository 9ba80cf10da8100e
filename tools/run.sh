#!/usr/bin/env bash
# Runs the agent as an exam client would, against the bundled local policy service: installs
# what is missing, builds the agent and the policy service in the release configuration,
# starts the policy service (fresh certificate, demo rules and device registry), a forbidden
# demo application and, where no sound server runs, a private PulseAudio daemon with a
# simulated USB headset and USB speakers; then runs the agent under tools/example_host, which
# sends "connected", prints the reports as they come and sends the commands typed (or piped)
# in. Ctrl-C stops everything it started.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: tools/run.sh [--skip-build] [--build-dir DIR] [--simulated-sound] [EXAMPLE_HOST_OPTION...]

  --skip-build        use the existing build without installing or building
  --build-dir DIR     use (and update) the already configured build in DIR instead of the
                      release preset's build/release
  --simulated-sound   start the private sound server even when one is running
  EXAMPLE_HOST_OPTION passed to tools/example_host/example_host.py, e.g. --log-level debug,
                      --raw (see its --help)

Commands are read from standard input: a terminal, or a pipe for scripted runs, e.g.
  printf 'wait 15\ndevices\nquit\n' | tools/run.sh
EOF
}

build=1
build_dir=
simulated_sound=0
host_options=()
while (($#)); do
  case "$1" in
    --skip-build) build=0 ;;
    --build-dir) build_dir=${2:?--build-dir takes a directory}; shift ;;
    --simulated-sound) simulated_sound=1 ;;
    -h | --help) usage; exit 0 ;;
    *) host_options+=("$1") ;;
  esac
  shift
done

cd "$(dirname "$0")/.."
root=$(pwd)
build_dir=$(realpath -m "${build_dir:-build/release}")
agent=$build_dir/src/app/proctor-agent
policy_service=$build_dir/tools/policy_service/proctor-policy-service

say() { printf '[run.sh] %s\n' "$*"; }

# Only the agent (with its modules) and the policy service: the demo needs no test, benchmark
# or test package.
targets=(--target proctor-agent proctor-policy-service)
if ((build)); then
  ./tools/bootstrap.sh run
  if [[ $build_dir == "$root/build/release" ]]; then
    cmake --preset release -DPROCTOR_BUILD_TESTS=OFF -DPROCTOR_BUILD_BENCHMARKS=OFF >/dev/null
    cmake --build --preset release "${targets[@]}"
  else
    cmake --build "$build_dir" "${targets[@]}"
  fi
fi
for binary in "$agent" "$policy_service"; do
  [[ -x $binary ]] || { say "missing $binary: run without --skip-build"; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/proctor-run.XXXXXX")
host_pid=
policy_pid=
pulse_pid=
demo_pid=

# The two functions below run from the EXIT trap.
# shellcheck disable=SC2317
# Ends one process this script started, by its id: SIGTERM, then SIGKILL after 3 seconds.
stop_process() {
  local pid=$1
  [[ -n $pid ]] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 30); do
    kill -0 "$pid" 2>/dev/null || break
    # A reaped child is gone; an unreaped one shows as a zombie.
    [[ $(ps -o stat= -p "$pid" 2>/dev/null) == Z* ]] && break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  # Braces: the shell's own "Killed" notice goes to the same place as wait's errors.
  { wait "$pid"; } 2>/dev/null || true
}

# shellcheck disable=SC2317
cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  stop_process "$host_pid"
  # The host ends the agent; this is only for a host that died first.
  if [[ -s $work/agent.pid ]]; then
    stop_process "$(cat "$work/agent.pid")"
  fi
  stop_process "$demo_pid"
  stop_process "$policy_pid"
  stop_process "$pulse_pid"
  rm -rf "$work"
  say "stopped everything it started"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Waits up to 10 seconds for a command to succeed while process $1 still runs.
wait_until() {
  local pid=$1
  shift
  for _ in $(seq 200); do
    "$@" && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# The local policy service, on a free port, with a throw-away certificate.
./tools/policy_service/generate_cert.sh "$work/cert"
client_secret=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
api_key=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
"$policy_service" --cert "$work/cert/server.pem" --key "$work/cert/server.key" \
  --rules tools/demo/rules.json --devices tools/demo/devices.json \
  --client-secret "$client_secret" --api-key "$api_key" \
  >"$work/policy-service.out" 2>"$work/policy-service.err" &
policy_pid=$!
if ! wait_until "$policy_pid" grep -q '^listening on ' "$work/policy-service.out"; then
  say "the policy service did not start:"
  cat "$work/policy-service.err" >&2
  exit 1
fi
service_url=https://$(sed -n 's/^listening on //p' "$work/policy-service.out")
say "local policy service at $service_url (rules: tools/demo/rules.json, registry: tools/demo/devices.json)"

# Settings through a configuration file only the user can read: it holds the secrets.
(
  umask 077
  cat >"$work/agent.conf" <<EOF
policyServiceBaseUrl = $service_url
identityProviderBaseUrl = $service_url
clientSecret = $client_secret
apiKey = $api_key
caFile = $work/cert/ca.pem
EOF
)
export PROCTOR_AGENT_CONFIG=$work/agent.conf
for variable in PROCTOR_POLICY_SERVICE_URL PROCTOR_IDENTITY_PROVIDER_URL PROCTOR_TOKEN_PATH \
  PROCTOR_CLIENT_ID PROCTOR_CLIENT_SECRET PROCTOR_API_KEY PROCTOR_USER_AGENT PROCTOR_CA_FILE; do
  unset "$variable"
done

# The sound server: the user's own if one answers, else a private one with simulated devices.
printf 'autospawn = no\n' >"$work/client.conf"
sound_server_runs() {
  PULSE_CLIENTCONFIG=$work/client.conf timeout 5 pactl info >/dev/null 2>&1
}
if ((simulated_sound == 0)) && sound_server_runs; then
  say "using the running sound server and its devices"
else
  pulse=$work/pulse
  mkdir -p "$pulse/home/.config" "$pulse/xdg" "$pulse/run" "$pulse/state"
  chmod 700 "$pulse/xdg" "$pulse/run"
  pulse_environment=(HOME="$pulse/home" XDG_CONFIG_HOME="$pulse/home/.config"
    XDG_RUNTIME_DIR="$pulse/xdg" PULSE_RUNTIME_PATH="$pulse/run" PULSE_STATE_PATH="$pulse/state"
    PULSE_SERVER="unix:$pulse/run/native" PULSE_CLIENTCONFIG="$work/client.conf")
  env "${pulse_environment[@]}" setsid pulseaudio -n --daemonize=no --exit-idle-time=-1 \
    --use-pid-file=no --log-target=stderr --realtime=no --high-priority=no \
    -L "module-native-protocol-unix socket=$pulse/run/native auth-anonymous=1" \
    >"$pulse/daemon.log" 2>&1 &
  pulse_pid=$!
  pulse_ctl() { env "${pulse_environment[@]}" pactl "$@"; }
  if ! wait_until "$pulse_pid" pulse_ctl info >/dev/null 2>&1; then
    say "the private sound server did not start:"
    cat "$pulse/daemon.log" >&2
    exit 1
  fi
  # USB devices as the kernel and udev describe them; the registry knows the headset only.
  pulse_ctl load-module module-null-sink \
    sink_name=alsa_output.usb-Acme_USB_Speakers-00.analog-stereo \
    "sink_properties='device.class=\"sound\" device.bus=\"usb\" device.vendor.id=\"0d8c\" device.product.id=\"0016\" device.vendor.name=\"Acme\" device.product.name=\"Speakers\" device.form_factor=\"speaker\" device.description=\"Acme USB Speakers\"'" \
    >/dev/null
  pulse_ctl load-module module-null-sink \
    sink_name=alsa_output.usb-Acme_Headset-00.analog-stereo \
    "sink_properties='device.class=\"sound\" device.bus=\"usb\" device.vendor.id=\"0d8c\" device.product.id=\"0014\" device.vendor.name=\"Acme\" device.product.name=\"Headset\" device.form_factor=\"headset\" device.description=\"Acme USB Headset\"'" \
    >/dev/null
  pulse_ctl set-default-sink alsa_output.usb-Acme_Headset-00.analog-stereo
  # Only what the agent needs to reach the private server; the session's display stays.
  export PULSE_SERVER=unix:$pulse/run/native PULSE_CLIENTCONFIG=$work/client.conf
  export PULSE_COOKIE=$pulse/home/.config/pulse/cookie
  say "private sound server with a simulated Acme USB Headset (default output) and Acme USB Speakers"
fi

# The forbidden demo application: a harmless program under a name that the rule "Chess" matches.
mkdir -p "$work/apps"
cp /bin/sleep "$work/apps/Chess Trainer"
"$work/apps/Chess Trainer" infinity &
demo_pid=$!
# Out of the job table: the agent is meant to kill it, and the shell would announce that.
disown "$demo_pid"
say "started the forbidden demo application \"Chess Trainer\" (pid $demo_pid)"

say "the agent lists running applications every 10 seconds; \"Chess Trainer\" shows up at the next round"
say "type a command and press Enter: devices, path, version, connected, kill PID (kill $demo_pid ends \"Chess Trainer\"), a raw JSON line, or help; Ctrl-C stops everything"

# In the background with an explicit standard input, so that this shell can run its traps at
# once on Ctrl-C and the host still reads the terminal or the pipe.
python3 tools/example_host/example_host.py --agent "$agent" --pid-file "$work/agent.pid" \
  ${host_options[@]+"${host_options[@]}"} <&0 &
host_pid=$!
set +e
wait "$host_pid"
host_status=$?
set -e
host_pid=
exit "$host_status"

#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the agent needs.
# Idempotent: when everything is present it downloads nothing.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang-14 libclang-rt-14-dev clang-format clang-tidy
  # libraries the agent links
  libcurl4-openssl-dev libsimdjson-dev libicu-dev libpulse-dev libssl-dev
  qt6-base-dev
  # a font for the popover's text: without one Qt draws empty boxes and says nothing
  fonts-dejavu-core
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  pulseaudio pulseaudio-utils openssl jq procps python3 python3-jsonschema
  xvfb xauth xdotool x11-utils imagemagick trayer openbox dbus-x11
  dpkg-dev file bc
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "Installing: ${missing[*]}" >&2
sudo_cmd=()
if ((EUID != 0)); then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

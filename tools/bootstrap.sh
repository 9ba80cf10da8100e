#!/usr/bin/env bash
# Installs the Debian packages that one command of the project needs:
#   tools/bootstrap.sh deb       building the agent's .deb only (what tools/make_packages.py
#                                installs in the Debian root it builds a package in)
#   tools/bootstrap.sh run       building the agent and the local policy service, and the demo
#   tools/bootstrap.sh package   the above, plus building the .deb for each Debian release and
#                                the bundle
#   tools/bootstrap.sh test      everything: the above, plus every test, sanitizer, fuzz target
#                                and benchmark (the default)
#   tools/bootstrap.sh kde       the above, plus KDE Plasma for the desktop tests' KDE cases
#                                (about 230 MB, 4 minutes: not part of the test command)
# Idempotent: when everything is present it downloads nothing.
set -euo pipefail

# Building the agent and the local policy service.
build_packages=(
  build-essential cmake ninja-build pkg-config
  libcurl4-openssl-dev libsimdjson-dev libicu-dev libpulse-dev libssl-dev qt6-base-dev
  libcpp-httplib-dev
)
# ... and what tools/run.sh starts.
run_packages=(
  "${build_packages[@]}"
  # a font for the popover's text: without one Qt draws empty boxes and says nothing
  fonts-dejavu-core
  openssl pulseaudio pulseaudio-utils procps python3
)
# Building and checking the .deb of each Debian release (the other releases' in roots made with
# debootstrap) and the self-contained bundle.
package_packages=(
  dpkg-dev file lintian patchelf ca-certificates debootstrap xz-utils
)
# The test suite, the sanitizer and fuzz builds, and the benchmarks.
test_packages=(
  clang-14 libclang-rt-14-dev clang-format clang-tidy
  libgtest-dev libgmock-dev libbenchmark-dev
  jq python3-jsonschema bc
  # a FUSE file system that never answers, for the tests of files that block
  libfuse3-dev fuse3
  # namespaces the tests make: unshare and nsenter, a veth pair and a peer's network namespace
  util-linux iproute2
  xvfb xauth xdotool x11-utils imagemagick trayer openbox dbus-x11 dbus-daemon
  # real desktop shells the status item is tried on, started headless by the tests
  gnome-shell gnome-shell-extension-appindicator xwayland dconf-cli
  xfce4-panel xfwm4 xfce4-settings xfconf lxqt-panel
)

# KDE Plasma's panel and window manager, for tools/kde_shell_tests.sh.
kde_packages=(plasma-desktop kwin-x11)

command=${1:-test}
case "$command" in
  deb) packages=("${build_packages[@]}" dpkg-dev file ccache) ;;
  run) packages=("${run_packages[@]}") ;;
  package) packages=("${run_packages[@]}" "${package_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${package_packages[@]}" "${test_packages[@]}") ;;
  kde)
    packages=("${run_packages[@]}" "${package_packages[@]}" "${test_packages[@]}"
              "${kde_packages[@]}")
    ;;
  *) echo "usage: tools/bootstrap.sh [deb|run|package|test|kde]" >&2; exit 2 ;;
esac

# The Node host library's build and tests (hosts/node): Debian 12's Node 18 and npm, only where no
# node or npm is on the PATH; a machine with a Node of its own (whose package may carry npm and
# conflict with Debian's) keeps it.
if [[ $command == test || $command == kde ]]; then
  command -v node >/dev/null || packages+=(nodejs)
  command -v npm >/dev/null || packages+=(npm)
fi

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

#!/usr/bin/env bash
# Runs the agent on GNOME Shell 43, started headless on Wayland and on X11 with the AppIndicator
# extension (packages: tools/bootstrap.sh test), as tests/ui/tray/gnome_shell_test.cpp
# describes: the padlock on the top bar, one click shows its menu under it, a click elsewhere
# closes it, one click later shows it again, and the padlock appears when the extension starts
# after the agent. Prints the click-to-menu times and the agent's memory.
#
# tools/test.sh runs the same cases through ctest (label shell); this runs them alone, e.g. in
# a loop to check they stay reliable. Each GNOME Shell takes 5-10 s to start; the whole run
# takes about a minute.
#   tools/gnome_shell_tests.sh [--gtest_filter=...]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build --preset release --target ui_gnome_shell_tests proctor-agent proctor-agent-tray
exec build/release/tests/ui/ui_gnome_shell_tests "$@"

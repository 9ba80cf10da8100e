#!/usr/bin/env bash
# Runs the agent on KDE Plasma 5.27 (kwin_x11 and plasmashell in their own X server and session
# bus), as tests/ui/tray/desktop_shell_test.cpp describes: the padlock in Plasma's status area,
# one click opens the popover next to it, a click elsewhere closes it, one click later opens it
# again, and the padlock appears when Plasma starts after the agent. Prints the click-to-popover
# times and the agent's memory.
#
# Plasma's packages are large (about 230 MB, some 4 minutes to install), so the test command
# leaves them out and its KDE cases are skipped where Plasma is missing; this installs them
# (tools/bootstrap.sh kde) and runs those cases. Each Plasma takes 10-15 s to start.
#   tools/kde_shell_tests.sh [--gtest_repeat=N ...]
set -euo pipefail
cd "$(dirname "$0")/.."
tools/bootstrap.sh kde
cmake --preset release >/dev/null
cmake --build --preset release --target ui_desktop_shell_tests proctor-agent proctor-agent-tray
exec build/release/tests/ui/ui_desktop_shell_tests --gtest_filter='*/Kde' "$@"

#!/usr/bin/env bash
# Runs the agent on GNOME Shell 43, started headless on Wayland and on X11 with the AppIndicator
# extension (packages: tools/bootstrap.sh test), as tests/ui/tray/gnome_shell_test.cpp
# describes: the padlock on the top bar, one click shows its menu under it, a click elsewhere
# closes it, one click later shows it again, and the padlock appears when the extension starts
# after the agent. Prints the click-to-menu times and the agent's memory.
#
# Not part of tools/test.sh yet: in about one run in three a case fails, either because the
# extension drops the item while setting it up ("While initalizing proxy ... Argument two may
# not be null" in the shell's log) or because the first click through the virtual pointer opens
# no menu. Each GNOME Shell takes 5-10 s to start; the whole run takes about a minute.
#   tools/gnome_shell_tests.sh [--gtest_filter=...]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build --preset release --target ui_gnome_shell_tests proctor-agent proctor-agent-tray
exec build/release/tests/ui/ui_gnome_shell_tests "$@"

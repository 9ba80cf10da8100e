// Start-up of the graphical agent: the Qt application on a display, and its status area.
#pragma once

#include <QCoreApplication>
#include <memory>

#include "shell/status_area.h"

namespace proctor {

// Creates a QApplication on the first platform of "xcb;offscreen" that starts, so that a display
// without a reachable X server does not abort the agent. Qt Quick is set to its software
// renderer first. `argc` and `argv` must outlive the application.
std::unique_ptr<QCoreApplication> createGraphicalApplication(int& argc, char** argv);

// True when the application runs on a real display (not the offscreen fallback).
bool runsOnDisplay();

// The tray icon and popover; needs the application created above on a display.
std::unique_ptr<StatusArea> createTrayStatusArea();

}  // namespace proctor

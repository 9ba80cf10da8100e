// The tray module's offer to the agent: the Qt application on a display and its status area.
#pragma once

#include <memory>

#include "ui/status_area.h"

namespace proctor {

// Owns the QApplication; outlives every object of the shell it creates.
class GraphicalShell {
 public:
  virtual ~GraphicalShell() = default;
  // True when the application runs on a real display, false on the offscreen fallback.
  virtual bool runsOnDisplay() const = 0;
  // The tray icon and popover; only on a display.
  virtual std::unique_ptr<StatusArea> createStatusArea() = 0;
};

// The tray module's entry point, kCreateGraphicalShell. It creates a QApplication on the first
// platform of "xcb;offscreen" that starts, so that a display without a reachable X server does
// not abort the agent. `argc` and `argv` must outlive the shell.
using CreateGraphicalShell = GraphicalShell*(int* argc, char** argv);
inline constexpr char kCreateGraphicalShell[] = "proctorCreateGraphicalShell";

}  // namespace proctor

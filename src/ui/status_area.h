// The agent's presence in the desktop's status area: the padlock icon and its popover.
#pragma once

namespace proctor {

class OutputDeviceMonitor;
class StdioManager;

// Created by the application shell before launch; installed once at the end of launch, on the
// main thread.
class StatusArea {
 public:
  virtual ~StatusArea() = default;
  // Puts the status item in place; the popover it opens shows `outputDeviceMonitor`'s default
  // device. `stdioManager` is held for the view, which reads nothing from it.
  virtual void install(OutputDeviceMonitor& outputDeviceMonitor, StdioManager& stdioManager) = 0;
};

}  // namespace proctor

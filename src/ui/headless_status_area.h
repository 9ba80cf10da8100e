// The status area of an agent without a display: no status item, and a log line saying so.
#pragma once

#include "ui/status_area.h"

namespace proctor {

class HeadlessStatusArea final : public StatusArea {
 public:
  // Logs the warning "No graphical display: running without the status item".
  void install(OutputDeviceMonitor& outputDeviceMonitor, StdioManager& stdioManager) override;
};

}  // namespace proctor

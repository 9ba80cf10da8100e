/*
 * The status area for sessions without a display; install() uses neither argument and only logs a
 * warning.
 */
#include "ui/headless_status_area.h"

#include "base/output.h"

namespace proctor {

void HeadlessStatusArea::install(OutputDeviceMonitor& /*outputDeviceMonitor*/,
                                 StdioManager& /*stdioManager*/) {
  sendLog("No graphical display: running without the status item", LogLevel::warn);
}

}  // namespace proctor

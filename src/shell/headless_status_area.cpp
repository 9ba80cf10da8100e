/*
 * Stands in for the status item where there is no display: installing it logs a warning and leaves
 * both arguments unused.
 */
#include "shell/headless_status_area.h"

#include "host/wire/output.h"

namespace proctor {

void HeadlessStatusArea::install(OutputAudioDevice& /*outputAudioDevice*/,
                                 StdioManager& /*stdioManager*/) {
  sendLog("No graphical display: running without the status item", LogLevel::warn);
}

}  // namespace proctor

// The one QApplication of a GUI test binary, on Qt's offscreen platform with the software
// renderer, as the agent configures Qt Quick.
#pragma once

namespace proctor::testing {

// Creates the application on first use; later calls do nothing.
void ensureOffscreenApplication();

}  // namespace proctor::testing

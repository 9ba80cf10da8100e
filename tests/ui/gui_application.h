// The one QApplication of a GUI test binary, on Qt's offscreen platform.
#pragma once

namespace proctor::testing {

// Creates the application on first use, with XDG_RUNTIME_DIR and XDG_CACHE_HOME in a private
// temporary directory; later calls do nothing. The application ends with the test program's
// last test, before static destructors run.
void ensureOffscreenApplication();

}  // namespace proctor::testing

// The part of the shell that lives in a module of its own, loaded only when used: the tray
// module (Qt Widgets: the application on a display, the status item and its popover). An agent
// without a display does not load it.
#pragma once

namespace proctor {

inline constexpr char kTrayModule[] = "libproctor-agent-tray.so";

// Opens `fileName` from the agent executable's directory, or else from the installed module
// directory, and returns its entry point `symbol`. Returns null after logging an error when the
// module is missing, cannot be loaded or lacks the entry. A loaded module stays loaded.
void* loadShellModuleEntry(const char* fileName, const char* symbol);

}  // namespace proctor

// The parts of the shell that live in modules of their own, loaded only when used: the tray
// module (Qt Widgets: the application on a display and the status item) and the popover module
// (Qt Quick: the popover's window and view). An agent without a display loads neither; an agent
// whose popover is never opened does not load the second.
#pragma once

namespace proctor {

inline constexpr char kTrayModule[] = "libproctor-agent-tray.so";
inline constexpr char kPopoverModule[] = "libproctor-agent-popover.so";

// Opens `fileName` from the agent executable's directory, or else from the installed module
// directory, and returns its entry point `symbol`. Returns null after logging an error when the
// module is missing, cannot be loaded or lacks the entry. A loaded module stays loaded.
void* loadShellModuleEntry(const char* fileName, const char* symbol);

}  // namespace proctor

// Qt's own messages as the agent's log lines.
#pragma once

namespace proctor {

// Installs a Qt message handler that sends each message through sendLog: debug, info, warning
// and critical map to the four log levels, fatal to "error" (Qt then aborts). Nothing goes to
// standard error, which no one may be reading. Call before the Qt application object exists.
void routeQtMessagesToLog();

}  // namespace proctor

// Starts the application object and the event loop, and runs the agent until it ends.
#pragma once

namespace proctor {

// `programName` is the only argument the Qt application object sees, so that Qt interprets no
// command-line option. Returns the event loop's exit status.
int runAgent(const char* programName);

}  // namespace proctor

// The `--list-applications` command: the running applications as the agent sees them.
#pragma once

namespace proctor {

// Writes each running application of the user as one compact JSON object per line to standard
// output. Returns the exit status: 0, or 1 when standard output cannot be written.
int listApplications();

}  // namespace proctor

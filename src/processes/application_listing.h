// The running applications as the agent sees them, for an administrator writing rules.
#pragma once

#include <string>

#include "platform/running_applications.h"

namespace proctor {

// One compact JSON object: pid (the leader's), name, executableName, bundleIdentifier,
// executableURL (each empty when unknown) and members (the other processes' ids).
std::string applicationListingLine(const ApplicationInfo& application);

}  // namespace proctor

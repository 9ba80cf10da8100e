// The Linux implementations of the platform facilities.
#pragma once

#include <optional>
#include <string>

#include "app/platform_services.h"

namespace proctor {

// Call on the main thread once the Qt application object exists. `extraCaFile` is trusted
// for HTTPS in addition to the system's certificate store.
PlatformServices createLinuxPlatform(const std::optional<std::string>& extraCaFile);

}  // namespace proctor

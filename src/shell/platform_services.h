// The operating-system facilities the agent runs on, created once at start.
#pragma once

#include <memory>

#include "platform/main_queue.h"

namespace proctor {

struct PlatformServices {
  std::unique_ptr<MainQueue> mainQueue;
};

}  // namespace proctor

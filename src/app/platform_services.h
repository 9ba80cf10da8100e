// The operating-system facilities the agent runs on, created once at start.
#pragma once

#include <memory>

#include "platform/audio_devices.h"
#include "platform/http_client.h"
#include "platform/main_queue.h"
#include "platform/running_applications.h"

namespace proctor {

struct PlatformServices {
  std::unique_ptr<MainQueue> mainQueue;
  std::unique_ptr<HttpClient> http;
  std::unique_ptr<RunningApplications> runningApplications;
  std::unique_ptr<AudioDevices> audioDevices;
};

}  // namespace proctor

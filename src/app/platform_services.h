// The operating-system facilities the agent runs on, created once at start.
#pragma once

#include <memory>

#include "platform/audio_devices.h"
#include "platform/environment_facts.h"
#include "platform/http_client.h"
#include "platform/main_queue.h"
#include "platform/running_applications.h"

namespace proctor {

struct PlatformServices {
  std::unique_ptr<MainQueue> mainQueue;
  std::unique_ptr<HttpClient> http;
  std::unique_ptr<RunningApplications> runningApplications;
  std::unique_ptr<AudioDevices> audioDevices;
  // The processor identity before the environment source that borrows it.
  std::unique_ptr<ProcessorIdentity> processorIdentity;
  std::unique_ptr<EnvironmentSource> environment;
};

}  // namespace proctor

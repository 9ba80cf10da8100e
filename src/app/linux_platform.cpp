#include "app/linux_platform.h"

#include "platform/linux/http/curl_http_client.h"
#include "platform/linux/main_queue/qt_main_queue.h"
#include "platform/linux/procfs/proc_running_applications.h"
#include "platform/linux/pulse/pulse_audio_devices.h"

namespace proctor {

PlatformServices createLinuxPlatform(const std::optional<std::string>& extraCaFile) {
  PlatformServices platform;
  platform.mainQueue = std::make_unique<QtMainQueue>();
  platform.http = std::make_unique<CurlHttpClient>(extraCaFile);
  platform.runningApplications = std::make_unique<ProcRunningApplications>();
  platform.audioDevices = std::make_unique<PulseAudioDevices>(*platform.mainQueue);
  return platform;
}

}  // namespace proctor

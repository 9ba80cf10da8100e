/*
 * Takes ownership of the status area and creates the stdio client at construction; reading starts
 * only at launch, after the starting line has been logged.
 */
#include "shell/app_delegate.h"

#include "host/stdio_client.h"
#include "host/wire/output.h"

namespace proctor {

AppDelegate::AppDelegate(PlatformServices& platform, std::unique_ptr<StatusArea> statusArea)
    : m_platform(platform),
      m_stdioClient(std::make_unique<StdioClient>()),
      m_statusArea(std::move(statusArea)) {}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching() {
  sendLog("Starting proctoring...", LogLevel::info);
  m_stdioClient->startReading();
}

}  // namespace proctor

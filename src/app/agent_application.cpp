#include "app/agent_application.h"

#include <QCoreApplication>
#include <cstdlib>
#include <memory>

#include "app/app_delegate.h"
#include "app/linux_platform.h"
#include "app/qt_message_routing.h"
#include "base/file_paths.h"
#include "base/output.h"
#include "platform/linux/environment/agent_sight.h"
#include "policy/settings.h"
#include "ui/graphical_shell.h"
#include "ui/headless_status_area.h"
#include "ui/shell_module.h"

namespace proctor {
namespace {

#ifdef PROCTOR_WITH_GUI
constexpr bool kWithTray = true;
#else
constexpr bool kWithTray = false;
#endif

bool sessionHasDisplay() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

// The QApplication and the tray, from the tray module; null when the module cannot be loaded.
std::unique_ptr<GraphicalShell> loadGraphicalShell(int& argc, char** argv) {
  auto* create = reinterpret_cast<CreateGraphicalShell*>(
      loadShellModuleEntry(kTrayModule, kCreateGraphicalShell));
  return std::unique_ptr<GraphicalShell>(create != nullptr ? create(&argc, argv) : nullptr);
}

// The self-contained bundle carries the popover's font and a fontconfig configuration that adds
// it to the system's own: on a system without fonts, or whose configuration the bundled
// fontconfig does not find, the popover would show its text as empty boxes. A configuration
// the user chose stays; an installed agent has no such file and uses the system's.
void useBundledFonts() {
  if (std::getenv("FONTCONFIG_FILE") != nullptr || std::getenv("FONTCONFIG_PATH") != nullptr) {
    return;
  }
  const auto directory = executableDirectory();
  if (!directory) {
    return;
  }
  const std::string configuration = parentDirectory(*directory) + "/share/proctor-agent/fonts.conf";
  if (isRegularFile(configuration)) {
    ::setenv("FONTCONFIG_FILE", configuration.c_str(), 1);
  }
}

}  // namespace

int runAgent(const char* programName) {
  routeQtMessagesToLog();

  // The agent draws nothing with OpenGL: loading no graphics driver saves memory, and lets the
  // self-contained bundle run beside a newer system's Mesa, which may need a newer C++ runtime
  // than the bundled one. A value the user set stays.
  ::setenv("QT_XCB_GL_INTEGRATION", "none", 0);
  useBundledFonts();

  int argc = 1;
  char* argv[] = {const_cast<char*>(programName), nullptr};
  // One of the two holds the application object; both outlive the delegate's status area.
  std::unique_ptr<GraphicalShell> graphicalShell;
  std::unique_ptr<QCoreApplication> coreApplication;
  std::unique_ptr<StatusArea> statusArea;
  if (kWithTray && sessionHasDisplay()) {
    graphicalShell = loadGraphicalShell(argc, argv);
    if (graphicalShell && graphicalShell->runsOnDisplay()) {
      statusArea = graphicalShell->createStatusArea();
    }
  }
  if (!graphicalShell) {
    coreApplication = std::make_unique<QCoreApplication>(argc, argv);
  }
  if (!statusArea) {
    statusArea = std::make_unique<HeadlessStatusArea>();
  }

  Settings settings = loadSettings();
  PlatformServices platform = createLinuxPlatform(settings.caFile);

  // Checked once the tray module is loaded, so that its libraries are among those checked.
  std::vector<AgentFinding> agentFindings =
      checkAgentSight({.libraryDirectories = trustedLibraryDirectories()});
  const std::vector<AgentFinding> findingsToLog = agentFindings;
  AppDelegate delegate(platform, std::move(settings), std::move(statusArea),
                       std::move(agentFindings));
  // Launch finishes before the event loop runs any posted work, so "Starting proctoring..." is
  // the first line the agent writes.
  delegate.applicationDidFinishLaunching();
  for (const auto& finding : findingsToLog) {
    // The machine's own container is stated as a fact; what the candidate did is an error.
    sendLog(finding.text,
            finding.kind == AgentFinding::Kind::machine ? LogLevel::warn : LogLevel::error);
  }
  return QCoreApplication::exec();
}

}  // namespace proctor

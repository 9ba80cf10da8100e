// A real desktop's panel in a private X server and session bus, as a candidate's desktop runs
// it: the window manager, the session bus, and the panel whose status area hosts
// StatusNotifierItems (and XEmbed icons), started on request. KDE Plasma is large (about 230 MB
// of packages): the test command does not install it, and its cases run where it is installed
// (tools/kde_shell_tests.sh installs it and runs them).
#pragma once

#include <QRect>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/tray/private_bus.h"
#include "ui/tray/x_session.h"

namespace proctor::testing {

enum class Desktop { xfce, lxqt, kde };

const char* nameOf(Desktop desktop);
// Whether this machine has the desktop's programs.
bool installed(Desktop desktop);

class DesktopSession {
 public:
  // Starts the X server, the session bus and the desktop's window manager; the test fails when
  // one of them does not come up. The panel holds a spacer and the status area only.
  explicit DesktopSession(Desktop desktop);

  bool ready() const { return m_ready; }
  // Starts the panel and waits until its status area is a registered host; false otherwise.
  bool startPanel();
  XSession& x() { return m_x; }
  // The X session's client environment, with the session bus.
  std::vector<std::string> clientEnvironment() const;

  // The padlock's place on screen, from the pixels: nothing else on these panels is pure white
  // (KDE's wallpaper has white, so there only the panel along the bottom edge is searched).
  std::optional<QRect> findPadlock() const;

 private:
  std::vector<std::string> desktopEnvironment() const;
  void writePanelConfiguration() const;
  bool startWindowManager();
  // KDE's StatusNotifierWatcher is a module of its service daemon (kded5) that the session
  // loads.
  bool loadKdeWatcher();
  bool hostRegistered() const;

  Desktop m_desktop;
  XSession m_x;
  std::unique_ptr<PrivateBus> m_bus;
  bool m_ready = false;
};

}  // namespace proctor::testing

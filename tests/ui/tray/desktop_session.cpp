/*
 * Runs a real Xfce, LXQt or Plasma panel inside a test's own X session and D-Bus session, so that
 * a tray icon can be tested against it. The constructor prepares everything in order: X server,
 * panel configuration, bus, window manager. startPanel then launches the panel and returns once
 * its status area is registered on the bus, after which a program started with clientEnvironment
 * can put its icon there and findPadlock can look for it in a screenshot. Each stage reports
 * failure through its result, and the later ones rely on the bus being up.
 */
#include "ui/tray/desktop_session.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>

#include "support/test_time.h"

namespace proctor::testing {
namespace {

using namespace std::chrono_literals;

// The panels start slowly on a loaded machine.
constexpr std::chrono::seconds kStartTimeout{30};

// One panel along the top edge: a spacer that pushes the status area to the right end.
constexpr char kXfcePanel[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="icon-size" type="uint" value="16"/>
      <property name="size" type="uint" value="26"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
        <value type="int" value="2"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="separator">
      <property name="expand" type="bool" value="true"/>
      <property name="style" type="uint" value="0"/>
    </property>
    <property name="plugin-2" type="string" value="systray">
      <property name="square-icons" type="bool" value="true"/>
    </property>
  </property>
</channel>
)";

// Plasma's default panel, along the bottom edge.
constexpr int kKdePanelHeight = 44;

// "KEY=VALUE ..." for a shell command line; the values hold no spaces.
std::string environmentPrefix(const std::vector<std::string>& environment) {
  // For example, {"A=1", "B=2"} gives "env A=1 B=2 ", and the trailing space lets the caller
  // append the command directly.
  std::string prefix = "env ";
  for (const std::string& entry : environment) {
    prefix += entry + ' ';
  }
  return prefix;
}

// One panel along the bottom edge, as LXQt places it.
constexpr char kLxqtPanel[] = R"([General]
__userfile__=true

[panel1]
plugins=spacer,statusnotifier
position=Bottom

[spacer]
type=spacer

[statusnotifier]
type=statusnotifier
)";

}  // namespace

const char* nameOf(Desktop desktop) {
  switch (desktop) {
    case Desktop::xfce:
      return "Xfce";
    case Desktop::lxqt:
      return "Lxqt";
    case Desktop::kde:
      return "Kde";
  }
  // Reached only for a value outside the enumeration; without a default case the compiler can warn
  // when a new desktop is left out above.
  return "";
}

bool installed(Desktop desktop) {
  const char* panel = desktop == Desktop::xfce   ? "xfce4-panel"
                      : desktop == Desktop::lxqt ? "lxqt-panel"
                                                 : "plasmashell";
  // The shell looks the name up in PATH without running the panel. A status of 0 means found; a
  // shell that cannot be started also counts as not installed.
  return std::system((std::string("command -v ") + panel + " >/dev/null").c_str()) == 0;
}

// The X session gets neither a window manager nor a tray host, because the desktop's own programs
// must take those roles.
DesktopSession::DesktopSession(Desktop desktop)
    : m_desktop(desktop), m_x(XSession::Options{.windowManager = false, .trayHost = false}) {
  if (!m_x.ready()) {
    return;
  }
  // Written before the bus exists, so that a service started through the bus, such as Xfce's
  // settings daemon, finds the files when it first reads them.
  writePanelConfiguration();
  // The bus gets the desktop's environment for the services it starts. m_bus is still null while
  // the argument is built, so that list holds no bus address yet.
  m_bus = std::make_unique<PrivateBus>(desktopEnvironment());
  m_ready = m_bus->ready() && startWindowManager();
}

bool DesktopSession::startWindowManager() {
  std::vector<std::string> windowManager;
  switch (m_desktop) {
    case Desktop::xfce:
      windowManager = {"xfwm4", "--compositor=off"};
      break;
    case Desktop::lxqt:
      windowManager = {"openbox", "--sm-disable"};
      break;
    case Desktop::kde:
      // Plasma finds its applets and services through the service cache, which a session
      // builds before anything else starts.
      if (m_x.run(environmentPrefix(desktopEnvironment()) + "HOME=" + m_x.directory().string() +
                  " kbuildsycoca5 >/dev/null") == std::nullopt) {
        ADD_FAILURE() << "kbuildsycoca5 failed";
        return false;
      }
      windowManager = {"kwin_x11"};
      break;
  }
  // For Plasma this comes after the service cache has been built; a negative result means the
  // client could not be started.
  if (m_x.startClient(windowManager, desktopEnvironment()) < 0) {
    return false;
  }
  if (!waitUntil(
          [this] {
            // A window manager that follows the EWMH standard sets this property on the root
            // window once it is running, and xprop then prints a window id. A failed run counts as
            // an empty answer, so polling simply goes on until the timeout.
            return m_x.run("xprop -root _NET_SUPPORTING_WM_CHECK").value_or("").find("window id") !=
                   std::string::npos;
          },
          kStartTimeout, 20ms)) {
    ADD_FAILURE() << "the window manager did not start";
    return false;
  }
  return true;
}

// The variables for the desktop's own programs. The configuration directory named here has to
// match the one writePanelConfiguration fills, or the panel would start with other settings.
std::vector<std::string> DesktopSession::desktopEnvironment() const {
  const auto& directory = m_x.directory();
  std::vector<std::string> environment = m_x.clientEnvironment();
  environment.push_back("XDG_CONFIG_HOME=" + (directory / "config").string());
  environment.push_back("XDG_DATA_HOME=" + (directory / "data").string());
  // Not the offscreen platform of the test's own application: LXQt's panel is a Qt program.
  environment.push_back("QT_QPA_PLATFORM=xcb");
  // LXQt's panel finds its default plugins' descriptions there.
  environment.push_back("XDG_CONFIG_DIRS=/etc/xdg:/usr/share");
  if (m_desktop == Desktop::kde) {
    environment.push_back("XDG_CURRENT_DESKTOP=KDE");
    environment.push_back("KDE_FULL_SESSION=true");
    environment.push_back("XDG_SESSION_TYPE=x11");
  }
  // False while the constructor is still creating the bus; every later call includes the address.
  if (m_bus && m_bus->ready()) {
    environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + m_bus->address());
  }
  return environment;
}

// For the program under test: the same display and bus as the panel, but none of the desktop's own
// settings. It uses m_bus unchecked, so it may be called only once the bus has been created.
std::vector<std::string> DesktopSession::clientEnvironment() const {
  std::vector<std::string> environment = m_x.clientEnvironment();
  environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + m_bus->address());
  return environment;
}

void DesktopSession::writePanelConfiguration() const {
  const auto config = m_x.directory() / "config";
  if (m_desktop == Desktop::xfce) {
    // xfconf looks for a channel's file under this path, named after the channel.
    const auto channels = config / "xfce4" / "xfconf" / "xfce-perchannel-xml";
    // The directories must exist first, since opening a file stream does not create them. The
    // temporary stream is flushed and closed at the end of its statement.
    std::filesystem::create_directories(channels);
    std::ofstream(channels / "xfce4-panel.xml") << kXfcePanel;
  } else if (m_desktop == Desktop::lxqt) {
    std::filesystem::create_directories(config / "lxqt");
    std::ofstream(config / "lxqt" / "panel.conf") << kLxqtPanel;
  }
  // Plasma's first start lays out its default panel along the bottom edge.
}

bool DesktopSession::loadKdeWatcher() {
  if (m_x.startClient({"kded5"}, desktopEnvironment()) < 0) {
    return false;
  }
  // A named connection to the private bus, so the test's default session bus is not touched. The
  // name differs from the one in hostRegistered, so closing one leaves the other alone.
  QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(m_bus->address()),
                                                      QStringLiteral("desktop-session-kded"));
  QDBusMessage load =
      QDBusMessage::createMethodCall("org.kde.kded5", "/kded", "org.kde.kded5", "loadModule");
  load << QStringLiteral("statusnotifierwatcher");
  QDBusMessage reply;
  // The daemon takes a few seconds to come up under load.
  const bool loaded = waitUntil(
      [&] {
        reply = bus.call(load, QDBus::Block, 5000);
        // Until the daemon is on the bus the call returns an error. A proper reply can still say
        // false, so both the type and the value are checked; a reply without arguments counts as
        // false.
        return reply.type() == QDBusMessage::ReplyMessage && reply.arguments().value(0).toBool();
      },
      kStartTimeout, 200ms);
  QDBusConnection::disconnectFromBus(QStringLiteral("desktop-session-kded"));
  if (!loaded) {
    // The daemon's own output goes into the failure message, next to the last D-Bus error.
    std::ifstream log(m_x.directory() / "kded5.log");
    ADD_FAILURE() << "KDE's status notifier watcher did not load: "
                  << reply.errorMessage().toStdString() << "\n"
                  << std::string(std::istreambuf_iterator<char>(log), {});
  }
  return loaded;
}

// One poll of the watcher: it opens a connection, asks for the property and closes it again. Any
// failure, such as no watcher yet or no answer within a second, reads as false.
bool DesktopSession::hostRegistered() const {
  QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(m_bus->address()),
                                                      QStringLiteral("desktop-session"));
  QDBusMessage query =
      QDBusMessage::createMethodCall("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                     "org.freedesktop.DBus.Properties", "Get");
  query << QStringLiteral("org.kde.StatusNotifierWatcher")
        << QStringLiteral("IsStatusNotifierHostRegistered");
  // The watcher runs in the panel's process: a blocking call is answered.
  const QDBusMessage reply = bus.call(query, QDBus::Block, 1000);
  QDBusConnection::disconnectFromBus(QStringLiteral("desktop-session"));
  return reply.type() == QDBusMessage::ReplyMessage &&
         qvariant_cast<QDBusVariant>(reply.arguments().value(0)).variant().toBool();
}

bool DesktopSession::startPanel() {
  const char* panel = m_desktop == Desktop::xfce   ? "xfce4-panel"
                      : m_desktop == Desktop::lxqt ? "lxqt-panel"
                                                   : "plasmashell";
  // Only Plasma needs the extra daemon module, and it is loaded before the panel so that the
  // watcher is there when the panel registers its host.
  if (m_desktop == Desktop::kde && !loadKdeWatcher()) {
    return false;
  }
  if (m_x.startClient({panel}, desktopEnvironment()) < 0) {
    return false;
  }
  // A started process is not enough: an icon can be shown only once a host has registered with the
  // watcher.
  if (!waitUntil([this] { return hostRegistered(); }, kStartTimeout, 100ms)) {
    std::ifstream log(m_x.directory() / (std::string(panel) + ".log"));
    ADD_FAILURE() << "the panel's status area did not come up:\n"
                  << std::string(std::istreambuf_iterator<char>(log), {});
    return false;
  }
  return true;
}

// Returns the smallest rectangle around all pure white pixels in the searched area. White pixels
// at (10, 5) and (14, 9) give a rectangle at (10, 5) of 5 x 5. Any other pure white in that area
// widens the result, so the rest of it has to be free of that colour.
std::optional<QRect> DesktopSession::findPadlock() const {
  // This format stores each pixel as one 32-bit value, which the cast of the scan line below
  // depends on.
  const QImage screen = m_x.screenshot().convertToFormat(QImage::Format_RGB32);
  QRect white;
  // For Plasma only the panel's strip is searched: on a screen 600 high the scan starts at row
  // 556. For the others it covers the whole screen.
  const int top = m_desktop == Desktop::kde ? screen.height() - kKdePanelHeight : 0;
  // A screenshot lower than the panel, or an empty one, would give a negative first row.
  for (int y = std::max(top, 0); y < screen.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(screen.constScanLine(y));
    for (int x = 0; x < screen.width(); ++x) {
      // The mask drops the top byte, so only red, green and blue decide.
      if ((line[x] & 0xffffff) == 0xffffff) {
        // Uniting with the initial null rectangle yields the pixel itself, so the first hit needs
        // no special case.
        white |= QRect(x, y, 1, 1);
      }
    }
  }
  if (white.isEmpty()) {
    return std::nullopt;
  }
  return white;
}

}  // namespace proctor::testing

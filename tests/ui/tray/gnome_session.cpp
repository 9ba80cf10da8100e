/*
 * Runs a GNOME Shell as a child process on private buses and a throwaway home, and drives it with
 * JavaScript sent to its Eval method over D-Bus. The constructor builds each layer before the one
 * that needs it: directory and settings, display, buses, shell, then XWayland's address, then a
 * desktop with no overview. The methods that read the screen take one path: a script returns an
 * object or null, eval() hands it back as JSON text, and the caller turns an object into geometry
 * and anything else into nothing. Clicks go the same way, through a virtual pointer kept inside
 * the shell.
 */
#include "ui/tray/gnome_session.h"

#include <signal.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "support/test_time.h"
#include "ui/tray/x_session.h"

namespace proctor::testing {
namespace {

using namespace std::chrono_literals;

// GNOME Shell takes a few seconds to start, more on a loaded machine.
constexpr std::chrono::seconds kStartTimeout{20};
constexpr char kStatusAreaExtension[] = "ubuntu-appindicators@ubuntu.com";
// Serves both as the extension's directory name and as the uuid in its metadata; the shell loads
// an extension only when the two agree.
constexpr char kDriverExtension[] = "proctor-test-driver@proctor";
// Qt keeps connections by name, so every eval() reuses one connection. The destructor must drop
// it, or the next session in the same process would get the connection to the old bus.
const QString kConnectionName = QStringLiteral("gnome-session");

// The panel's actor for the agent's item: the extension names it after the item's bus name.
constexpr char kPadlockScript[] = R"(
  (() => {
    const key = Object.keys(Main.panel.statusArea).find(
        k => k.startsWith('appindicator-') && k.includes('StatusNotifierItem'));
    if (!key) return null;
    const actor = Main.panel.statusArea[key];
    // Shown, and its menu read from the item: a click before that finds nothing to show.
    if (!actor.mapped || !actor.has_allocation() || actor.width === 0 || !actor.menu ||
        actor.menu.numMenuItems === 0)
      return null;
    const [x, y] = actor.get_transformed_position();
    return {x: Math.round(x), y: Math.round(y), width: Math.round(actor.width),
            height: Math.round(actor.height)};
  })()
)";

// The agent's popover among the shell's windows: where it is and whether it has the focus.
constexpr char kPopoverScript[] = R"(
  (() => {
    const window = global.get_window_actors().map(actor => actor.meta_window)
        .find(w => w.get_title() === 'Proctoring' && w.showing_on_its_workspace());
    if (!window) return null;
    const frame = window.get_frame_rect();
    return {x: frame.x, y: frame.y, width: frame.width, height: frame.height,
            focused: window.has_focus()};
  })()
)";

// An entry without a label, such as a separator, yields an empty string, so the list keeps one
// element per menu entry.
constexpr char kMenuScript[] = R"(
  (() => {
    const menu = Main.panel.menuManager.activeMenu;
    if (!menu || !menu.isOpen) return null;
    const [x, y] = menu.actor.get_transformed_position();
    return {x: Math.round(x), y: Math.round(y), width: Math.round(menu.actor.width),
            height: Math.round(menu.actor.height),
            labels: menu._getMenuItems().map(item => item.label ? item.label.text : '')};
  })()
)";

// The pointer device is stored on the shell's global object, so later clicks reuse it. Times are
// in microseconds: the press comes 1 ms after the motion and the release 1 ms after the press,
// which keeps the three events in order.
constexpr char kClickScript[] = R"(
  (() => {
    const {Clutter, GLib} = imports.gi;
    if (!global._proctorPointer)
      global._proctorPointer = Clutter.get_default_backend().get_default_seat()
          .create_virtual_device(Clutter.InputDeviceType.POINTER_DEVICE);
    const pointer = global._proctorPointer;
    const now = GLib.get_monotonic_time();
    pointer.notify_absolute_motion(now, %1, %2);
    pointer.notify_button(now + 1000, %3, Clutter.ButtonState.PRESSED);
    pointer.notify_button(now + 2000, %3, Clutter.ButtonState.RELEASED);
    return true;
  })()
)";

// mkdtemp writes the chosen name over the X's in place, hence the mutable string. An empty path
// reports failure, and the constructor stops on it.
std::filesystem::path makeTemporaryDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "proctor-gnome-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return {};
  }
  return pattern;
}

// A missing key reads as 0, and so does a number that is not whole: a width of 24.5 would become
// 0. That is why the scripts round actor positions and sizes before returning them.
QRect rectOf(const QJsonObject& object) {
  return QRect(object.value("x").toInt(), object.value("y").toInt(), object.value("width").toInt(),
               object.value("height").toInt());
}

}  // namespace

// Each failed step returns early with m_ready still false. The destructor copes with any such
// partial state, since pids start at -1 and the owned objects at null.
GnomeSession::GnomeSession(Options options)
    : m_options(options), m_directory(makeTemporaryDirectory()) {
  if (m_directory.empty()) {
    return;
  }
  std::filesystem::create_directories(m_directory / "runtime");
  // The runtime directory must be accessible to its owner alone; create_directories leaves the
  // mode to the umask, so it is set explicitly.
  chmod((m_directory / "runtime").c_str(), 0700);
  // Must precede the shell's start, which reads its settings and extensions from this home.
  writeHome(options.statusArea);
  if (options.display == Display::x11) {
    // The shell is itself the X window manager, and a display accepts only one, so the X session
    // starts without its own.
    m_x = std::make_unique<XSession>(XSession::Options{.windowManager = false, .trayHost = false});
    if (!m_x->ready()) {
      return;
    }
    m_display = m_x->display();
  }
  // Without a system bus the shell ends at its login-manager proxy; an empty one will do.
  m_systemBus = std::make_unique<PrivateBus>();
  // Created after the system bus so that shellEnvironment() already carries that bus's address.
  // The session bus's own address appears only in later calls, such as the one that starts the
  // shell.
  m_sessionBus = std::make_unique<PrivateBus>(shellEnvironment());
  if (!m_systemBus->ready() || !m_sessionBus->ready()) {
    return;
  }
  if (options.display == Display::wayland) {
    m_shell = spawn({"gnome-shell", "--wayland", "--headless", "--virtual-monitor", "1280x800"},
                    shellEnvironment());
  } else {
    m_shell = spawn({"gnome-shell", "--x11"}, shellEnvironment());
  }
  if (m_shell < 0) {
    return;
  }
  // Passes only when the shell is on the bus and the driver extension has opened Eval, because a
  // refused call gives nothing instead of "true".
  if (!waitUntil([this] { return eval(QStringLiteral("true")) == QStringLiteral("true"); },
                 kStartTimeout, 200ms)) {
    std::ifstream log(m_directory / "gnome-shell.log");
    ADD_FAILURE() << "GNOME Shell did not start:\n"
                  << std::string(std::istreambuf_iterator<char>(log), {});
    return;
  }
  if (options.display == Display::wayland) {
    // XWayland's display and the authority file the shell made for it, once it runs.
    const auto findXWayland = [this] {
      // The result is JSON, so a display arrives with its quotes, as ":0" in quotation marks, and
      // an unset variable arrives as null. The prefix check rejects null, and removing the quotes
      // leaves :0.
      const auto display = eval(QStringLiteral("imports.gi.GLib.getenv('DISPLAY')"));
      if (!display || !display->startsWith(QLatin1String("\":"))) {
        return false;
      }
      m_display = QString(*display).remove(QLatin1Char('"')).toStdString();
      // Starting from the earliest time lets the first matching file win; a later match replaces
      // it only if it is at least as new.
      auto newest = std::filesystem::file_time_type::min();
      for (const auto& entry : std::filesystem::directory_iterator(m_directory / "runtime")) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(".mutter-Xwaylandauth.", 0) == 0 && entry.last_write_time() >= newest) {
          newest = entry.last_write_time();
          m_xauthority = entry.path().string();
        }
      }
      return !m_xauthority.empty();
    };
    if (!waitUntil(findXWayland, kStartTimeout, 100ms)) {
      std::ifstream log(m_directory / "gnome-shell.log");
      ADD_FAILURE() << "GNOME Shell started no XWayland (DISPLAY "
                    << eval(QStringLiteral("imports.gi.GLib.getenv('DISPLAY')"))
                           .value_or(QStringLiteral("unknown"))
                           .toStdString()
                    << "):\n"
                    << std::string(std::istreambuf_iterator<char>(log), {});
      return;
    }
  }
  // The shell ends its start in the overview, which holds the pointer and keyboard and keeps
  // windows from the focus; a user leaves it first.
  if (!waitUntil(
          [this] {
            // Each poll asks the overview to hide, but only once startup is over. The value of the
            // last expression is the answer: "false" means that startup, overview and modal grabs
            // are all finished.
            return eval(QStringLiteral("if (!Main.layoutManager._startingUp) Main.overview.hide(); "
                                       "Main.layoutManager._startingUp || Main.overview.visible || "
                                       "Main.modalCount > 0")) == QStringLiteral("false");
          },
          kStartTimeout, 200ms)) {
    ADD_FAILURE() << "GNOME Shell stays in the overview";
    return;
  }
  m_ready = true;
}

// Processes end before what they depend on: the other window before the shell that may provide its
// display, then the buses, then the X server. The directory goes last because logs and sockets
// live in it.
GnomeSession::~GnomeSession() {
  QDBusConnection::disconnectFromBus(kConnectionName);
  // The check matters: kill() with the initial -1 would signal every process this user may signal.
  if (m_otherWindow > 0) {
    kill(m_otherWindow, SIGTERM);
    waitpid(m_otherWindow, nullptr, 0);
  }
  if (m_shell > 0) {
    kill(m_shell, SIGTERM);
    waitpid(m_shell, nullptr, 0);
  }
  m_sessionBus.reset();
  m_systemBus.reset();
  m_x.reset();
  if (!m_directory.empty()) {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_directory, ignored);
  }
}

void GnomeSession::writeHome(bool statusArea) const {
  const auto extension =
      m_directory / "home" / ".local" / "share" / "gnome-shell" / "extensions" / kDriverExtension;
  std::filesystem::create_directories(extension);
  // The shell compares its own version with this list before it loads the extension. Each
  // temporary stream closes at the end of its statement, so the file is complete by then.
  std::ofstream(extension / "metadata.json")
      << R"({"uuid": ")" << kDriverExtension
      << R"(", "name": "Test driver", "description": "Opens the shell's Eval to the test", )"
      << R"("shell-version": ["43"]})";
  // The shell's Eval refuses scripts unless unsafe_mode is on, so eval() works only while this
  // extension is enabled.
  std::ofstream(extension / "extension.js")
      << "function init() {}\n"
         "function enable() { global.context.unsafe_mode = true; }\n"
         "function disable() { global.context.unsafe_mode = false; }\n";
  const auto settings = m_directory / "home" / ".config" / "glib-2.0" / "settings";
  std::filesystem::create_directories(settings);
  std::ofstream(settings / "keyfile")
      << "[org/gnome/shell]\n"
         "disable-user-extensions=false\n"
         "enabled-extensions=['"
      << kDriverExtension << "'"
      << (statusArea ? std::string(", '") + kStatusAreaExtension + "'" : "")
      << "]\n"
         "welcome-dialog-last-shown-version='999'\n";
}

// The result depends on when it is called: a bus address is included only once that bus is ready.
std::vector<std::string> GnomeSession::shellEnvironment() const {
  const char* path = std::getenv("PATH");
  std::vector<std::string> environment{
      std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin"),
      "HOME=" + (m_directory / "home").string(),
      "XDG_RUNTIME_DIR=" + (m_directory / "runtime").string(),
      "XDG_CONFIG_HOME=" + (m_directory / "home" / ".config").string(),
      "XDG_DATA_HOME=" + (m_directory / "home" / ".local" / "share").string(),
      "XDG_CACHE_HOME=" + (m_directory / "cache").string(),
      // The settings live in the home directory's key file: no dconf service needed.
      "GSETTINGS_BACKEND=keyfile",
      std::string("XDG_SESSION_TYPE=") +
          (m_options.display == Display::wayland ? "wayland" : "x11"),
  };
  if (m_systemBus && m_systemBus->ready()) {
    environment.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + m_systemBus->address());
  }
  if (m_sessionBus && m_sessionBus->ready()) {
    environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + m_sessionBus->address());
  }
  // On Wayland no display is passed, since the shell starts XWayland and sets the variable itself.
  if (m_options.display == Display::x11) {
    environment.push_back("DISPLAY=" + m_display);
  }
  return environment;
}

// Call it only after the session bus exists, as its address is read without a check. On Wayland
// the display and authority are known only after the constructor has found XWayland.
std::vector<std::string> GnomeSession::clientEnvironment() const {
  std::vector<std::string> environment{
      "DISPLAY=" + m_display,
      "XDG_RUNTIME_DIR=" + (m_directory / "runtime").string(),
      "XDG_CACHE_HOME=" + (m_directory / "cache").string(),
      "DBUS_SESSION_BUS_ADDRESS=" + m_sessionBus->address(),
  };
  if (m_options.display == Display::wayland) {
    environment.push_back("XAUTHORITY=" + m_xauthority);
    environment.push_back("WAYLAND_DISPLAY=wayland-0");
  }
  return environment;
}

// The log is named after the program, so "gnome-shell" writes gnome-shell.log, the name the
// failure messages and statusAreaLog() read.
pid_t GnomeSession::spawn(const std::vector<std::string>& argv,
                          const std::vector<std::string>& environment) {
  return spawnLogged(argv, environment, m_directory / (argv.front() + ".log"));
}

// Nothing means the call failed or the script did not succeed. A script that returns null did
// succeed and gives the text "null", which callers reject because it is not a JSON object.
std::optional<QString> GnomeSession::eval(const QString& script) const {
  if (!m_sessionBus || !m_sessionBus->ready()) {
    return std::nullopt;
  }
  QDBusConnection bus = QDBusConnection::connectToBus(
      QString::fromStdString(m_sessionBus->address()), kConnectionName);
  QDBusMessage call = QDBusMessage::createMethodCall("org.gnome.Shell", "/org/gnome/Shell",
                                                     "org.gnome.Shell", "Eval");
  call << script;
  // The shell is another process: a blocking call is answered.
  const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
  // Eval answers with a success flag and the result text; when the flag is false the text is not a
  // result and is dropped.
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2 ||
      !reply.arguments().at(0).toBool()) {
    return std::nullopt;
  }
  return reply.arguments().at(1).toString();
}

std::string GnomeSession::statusAreaLog() const {
  std::ifstream log(m_directory / "gnome-shell.log");
  std::string lines;
  for (std::string line; std::getline(log, line);) {
    if (line.find("AppIndicator") != std::string::npos ||
        line.find("appindicator") != std::string::npos) {
      lines += line + "\n";
    }
  }
  return lines;
}

// True says that the script ran, not that the icon is up: the value it returned is not examined,
// so wait for padlock() afterwards.
bool GnomeSession::enableStatusArea() const {
  return eval(QStringLiteral("Main.extensionManager.enableExtension('%1')")
                  .arg(QLatin1String(kStatusAreaExtension)))
      .has_value();
}

std::optional<QRect> GnomeSession::padlock() const {
  const auto result = eval(QLatin1String(kPadlockScript));
  if (!result) {
    return std::nullopt;
  }
  const QJsonDocument document = QJsonDocument::fromJson(result->toUtf8());
  if (!document.isObject()) {
    return std::nullopt;
  }
  return rectOf(document.object());
}

// Arguments fill the lowest remaining placeholder in turn, and the button fills both places marked
// %3. For 300, 500 the motion goes to (300, 500). A failed click is recorded without ending the
// test.
void GnomeSession::click(QPoint point, Button button) const {
  const char* buttonName =
      button == Button::primary ? "Clutter.BUTTON_PRIMARY" : "Clutter.BUTTON_MIDDLE";
  EXPECT_TRUE(eval(QString::fromLatin1(kClickScript)
                       .arg(point.x())
                       .arg(point.y())
                       .arg(QLatin1String(buttonName))))
      << "the virtual pointer did not click at " << point.x() << "," << point.y();
}

std::optional<GnomeSession::Popover> GnomeSession::popover() const {
  const auto result = eval(QLatin1String(kPopoverScript));
  if (!result) {
    return std::nullopt;
  }
  const QJsonDocument document = QJsonDocument::fromJson(result->toUtf8());
  if (!document.isObject()) {
    return std::nullopt;
  }
  return Popover{rectOf(document.object()), document.object().value("focused").toBool()};
}

// Call it once per session: a single pid is kept for the destructor to end. The window is
// recognised by its class, and its frame is read from the shell because decorations and placement
// may differ from the requested geometry.
std::optional<QRect> GnomeSession::showOtherWindow() {
  m_otherWindow = spawn({"xmessage", "-geometry", "300x100+100+300", "Exam"}, clientEnvironment());
  if (m_otherWindow < 0) {
    return std::nullopt;
  }
  QRect shown;
  const auto findWindow = [&] {
    const auto result = eval(QStringLiteral(
        "(() => { const w = global.get_window_actors().map(a => a.meta_window)"
        ".find(w => w.get_wm_class() === 'Xmessage' && w.showing_on_its_workspace());"
        "if (!w) return null; const f = w.get_frame_rect();"
        "return {x: f.x, y: f.y, width: f.width, height: f.height}; })()"));
    // A failed eval becomes empty text, which parses to no object and an empty rectangle, so
    // polling simply goes on.
    const QJsonDocument document = QJsonDocument::fromJson(result.value_or(QString()).toUtf8());
    shown = document.isObject() ? rectOf(document.object()) : QRect();
    return !shown.isEmpty();
  };
  if (!waitUntil(findWindow, 10s, 50ms)) {
    return std::nullopt;
  }
  return shown;
}

std::optional<GnomeSession::Menu> GnomeSession::openMenu() const {
  const auto result = eval(QLatin1String(kMenuScript));
  if (!result) {
    return std::nullopt;
  }
  const QJsonDocument document = QJsonDocument::fromJson(result->toUtf8());
  if (!document.isObject()) {
    return std::nullopt;
  }
  Menu menu{rectOf(document.object()), {}};
  for (const QJsonValue& label : document.object().value("labels").toArray()) {
    menu.labels << label.toString();
  }
  return menu;
}

}  // namespace proctor::testing

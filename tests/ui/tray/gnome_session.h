// GNOME Shell started headless, as a candidate's GNOME desktop runs it: on Wayland (with
// XWayland for X clients) or on X11 under Xvfb, with the AppIndicator extension that shows
// StatusNotifierItems, on a private session bus and a stand-in system bus. A test-only
// extension in the session's own home opens the shell's Eval, through which the test reads the
// panel and clicks with a virtual pointer as a user does.
#pragma once

#include <QPoint>
#include <QRect>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "ui/tray/private_bus.h"
#include "ui/tray/x_session.h"

namespace proctor::testing {

class GnomeSession {
 public:
  enum class Display { wayland, x11 };
  struct Options {
    Display display = Display::wayland;
    // The AppIndicator extension is enabled from the start; else enableStatusArea() does it.
    bool statusArea = true;
  };

  // Starts the shell and waits for its Eval; the test fails when it does not come up.
  explicit GnomeSession(Options options);
  ~GnomeSession();
  GnomeSession(const GnomeSession&) = delete;
  GnomeSession& operator=(const GnomeSession&) = delete;

  bool ready() const { return m_ready; }
  // What an X client of this desktop needs: the display, its authority, the session bus.
  std::vector<std::string> clientEnvironment() const;

  // Runs `script` in the shell; its result as JSON text, or nothing when it fails.
  std::optional<QString> eval(const QString& script) const;
  bool enableStatusArea() const;
  // The AppIndicator extension's lines of the shell's log, for failure messages.
  std::string statusAreaLog() const;
  // The padlock's place on the panel: the AppIndicator extension's actor for it.
  std::optional<QRect> padlock() const;
  // A click through the compositor.
  enum class Button { primary, middle };
  void click(QPoint point, Button button = Button::primary) const;
  // The agent's popover window, when the shell shows it.
  struct Popover {
    QRect geometry;
    bool focused = false;
  };
  std::optional<Popover> popover() const;
  // Starts another client's window (an X one, as a candidate's exam window may be) and returns
  // where the shell shows it, or nothing when it does not.
  std::optional<QRect> showOtherWindow();
  // The panel menu that is open, with its entries' labels, or nothing.
  struct Menu {
    QRect geometry;
    QStringList labels;
  };
  std::optional<Menu> openMenu() const;

 private:
  pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment);
  std::vector<std::string> shellEnvironment() const;
  void writeHome(bool statusArea) const;

  Options m_options;
  std::filesystem::path m_directory;
  std::unique_ptr<XSession> m_x;
  std::unique_ptr<PrivateBus> m_systemBus;
  std::unique_ptr<PrivateBus> m_sessionBus;
  pid_t m_shell = -1;
  pid_t m_otherWindow = -1;
  std::string m_display;
  std::string m_xauthority;
  bool m_ready = false;
};

}  // namespace proctor::testing

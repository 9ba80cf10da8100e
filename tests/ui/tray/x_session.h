// A private X server for tests: Xvfb with, unless asked otherwise, an XEmbed tray host (trayer)
// along the top edge and, on request, a window manager (openbox), plus the X tools that drive
// and inspect it.
#pragma once

#include <QImage>
#include <QRect>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace proctor::testing {

class XSession {
 public:
  struct Options {
    bool windowManager = false;
    bool trayHost = true;
  };

  // Starts the server, the tray host and the window manager as asked; the test fails when one
  // of them does not come up. Everything runs inside a fresh temporary directory.
  explicit XSession(Options options);
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  bool ready() const { return m_ready; }
  // Starts trayer along the top edge; false when it does not come up.
  bool startTrayHost();
  // ":N"
  const std::string& display() const { return m_display; }
  const std::filesystem::path& directory() const { return m_directory; }
  // DISPLAY, XDG_RUNTIME_DIR (mode 0700) and XDG_CACHE_HOME for a client of this server.
  std::vector<std::string> clientEnvironment() const;
  QRect screen() const { return QRect(0, 0, 1280, 800); }

  // Starts a long-running client of this server (a panel, a window manager) with `environment`
  // added, its output in <name>.log in directory(); it ends with the session. -1 on failure.
  pid_t startClient(const std::vector<std::string>& argv,
                    const std::vector<std::string>& environment = {});
  // The whole screen as a picture, or a null image when it cannot be taken.
  QImage screenshot() const;

  // Runs an X tool with this server's DISPLAY and returns its standard output, or nothing when
  // it fails.
  std::optional<std::string> run(const std::string& command) const;
  void click(QPoint point) const;
  // The first mapped window whose WM_CLASS matches `className` and whose size is `size`.
  std::optional<QRect> findMappedWindow(const std::string& className, QSize size) const;
  // The geometry of the window named exactly `name`, when it is mapped.
  std::optional<QRect> mappedWindowNamed(const std::string& name) const;

 private:
  pid_t spawn(const std::vector<std::string>& argv,
              int displayFd = -1,
              const std::vector<std::string>& extraEnvironment = {});
  bool waitForWindowOfClass(const std::string& className, std::chrono::milliseconds timeout);

  std::filesystem::path m_directory;
  std::string m_display;
  std::vector<pid_t> m_children;
  bool m_ready = false;
};

// Starts `argv` with exactly `environment`, standard input from /dev/null and its output
// appended to `log`; `inheritedFd`, when given, becomes its descriptor 3. -1, and a test failure,
// when it cannot start.
pid_t spawnLogged(const std::vector<std::string>& argv,
                  std::vector<std::string> environment,
                  const std::filesystem::path& log,
                  int inheritedFd = -1);

// Polls `condition` every 20 ms until it holds or `timeout` passes.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

}  // namespace proctor::testing

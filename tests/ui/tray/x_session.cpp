/*
 * Brings up a private X server for one test and drives it through command-line tools. The
 * constructor makes a temporary directory, starts Xvfb, learns its display number over a pipe,
 * then starts the optional window manager and tray host; an early return leaves m_ready false.
 * Every long-running program goes through spawn, which builds its environment, hands it to
 * spawnLogged and records the pid in m_children for the destructor. Short-lived tools go through
 * run, on which the screenshot, click and window queries are built. Readiness is found by polling
 * with waitUntil.
 */
#include "ui/tray/x_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace proctor::testing {
namespace {

// Generous: the X server, the window manager and the tray start slowly on a loaded machine.
constexpr std::chrono::seconds kStartTimeout{30};

using namespace std::chrono_literals;

// mkdtemp replaces the X's inside `pattern` itself, so the string holds the real path afterwards.
// An empty path means failure, and the constructor tests for it.
std::filesystem::path makeTemporaryDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "proctor-x-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return {};
  }
  return pattern;
}

// Reads the display number Xvfb writes to `fd` once it accepts clients.
std::optional<std::string> readDisplayNumber(int fd, std::chrono::milliseconds timeout) {
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    // Waits in slices of 100 ms so that the deadline is looked at again; a slice without data and
    // an interrupted poll both just go round once more.
    if (poll(&entry, 1, 100) <= 0) {
      continue;
    }
    char buffer[16];
    const ssize_t count = read(fd, buffer, sizeof buffer);
    // A count of 0 means that no process holds the write end any longer, so Xvfb has exited and
    // waiting out the timeout would be pointless. This works only because the constructor closes
    // its own copy first.
    if (count <= 0) {
      break;
    }
    number.append(buffer, static_cast<std::size_t>(count));
    // The number may arrive in pieces, and only the line feed shows that it is complete: "1"
    // followed by "2\n" is display 12, not display 1.
    if (number.find('\n') != std::string::npos) {
      return number.substr(0, number.find('\n'));
    }
  }
  return std::nullopt;
}

}  // namespace

// The condition is tested before the clock, so it runs at least once even with a zero timeout and
// once more after the last sleep. A condition that is running is not interrupted, so a slow one
// can exceed `timeout`.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
}

XSession::XSession(Options options) : m_directory(makeTemporaryDirectory()) {
  if (m_directory.empty()) {
    return;
  }
  std::filesystem::create_directory(m_directory / "runtime");
  // The mode create_directory gives depends on the umask, while a runtime directory has to be open
  // to its owner alone.
  chmod((m_directory / "runtime").c_str(), 0700);
  std::filesystem::create_directory(m_directory / "cache");

  int displayPipe[2];
  if (pipe2(displayPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  // -displayfd lets Xvfb pick a free display number and report it, so sessions running in parallel
  // don't collide. The 1280x800 here has to agree with screen(). m_display is still empty, so
  // spawn passes no DISPLAY.
  spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
        displayPipe[1]);
  // Has to happen before the read: with this copy open, end of input would never be seen if Xvfb
  // died.
  close(displayPipe[1]);
  const auto number = readDisplayNumber(displayPipe[0], kStartTimeout);
  close(displayPipe[0]);
  if (!number) {
    ADD_FAILURE() << "Xvfb did not start";
    return;
  }
  m_display = ":" + *number;

  if (options.windowManager) {
    spawn({"openbox", "--sm-disable"});
    if (!waitUntil(
            [this] {
              // A running window manager puts this property on the root window. The text is
              // searched because an answer that the property is missing must not count as success.
              return run("xprop -root _NET_SUPPORTING_WM_CHECK").value_or("").find("window id") !=
                     std::string::npos;
            },
            kStartTimeout)) {
      ADD_FAILURE() << "openbox did not start";
      return;
    }
  }
  if (options.trayHost && !startTrayHost()) {
    return;
  }
  m_ready = true;
}

// trayer now and then never shows its window when the machine is busy (seen in a full parallel
// test run, never alone); a fresh one does. Each attempt's output goes into the failure.
bool XSession::startTrayHost() {
  constexpr int kAttempts = 3;
  std::string failures;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    const pid_t trayer = spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype",
                                "request", "--height", "24", "--SetDockType", "true",
                                "--SetPartialStrut", "true", "--transparent", "false"});
    if (trayer < 0) {
      return false;
    }
    // The attempts share the start timeout: 30 s / 3 gives each one 10 s.
    if (waitForWindowOfClass("trayer", kStartTimeout / kAttempts)) {
      return true;
    }
    kill(trayer, SIGTERM);
    int status = 0;
    waitpid(trayer, &status, 0);
    // The pid has been reaped, so the system may give it to another process; left in the list, it
    // would be signalled by the destructor.
    m_children.erase(std::find(m_children.begin(), m_children.end(), trayer));
    std::ifstream log(m_directory / "trayer.log");
    failures += "attempt " + std::to_string(attempt) + ", status " + std::to_string(status) + ": " +
                std::string(std::istreambuf_iterator<char>(log), {}) + "\n";
    // spawnLogged appends to the log, so without this the next attempt's excerpt would repeat the
    // output of this one.
    std::filesystem::remove(m_directory / "trayer.log");
  }
  ADD_FAILURE() << "trayer did not start:\n" << failures;
  return false;
}

XSession::~XSession() {
  // The clients first, the server last.
  for (auto it = m_children.rbegin(); it != m_children.rend(); ++it) {
    kill(*it, SIGTERM);
    int status = 0;
    waitpid(*it, &status, 0);
  }
  if (!m_directory.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(m_directory, ignored);
  }
}

std::vector<std::string> XSession::clientEnvironment() const {
  return {"DISPLAY=" + m_display, "XDG_RUNTIME_DIR=" + (m_directory / "runtime").string(),
          "XDG_CACHE_HOME=" + (m_directory / "cache").string()};
}

// The session owns the returned pid: the destructor signals and reaps it, so a caller should not
// wait for it to end on its own account.
pid_t XSession::startClient(const std::vector<std::string>& argv,
                            const std::vector<std::string>& environment) {
  return spawn(argv, -1, environment);
}

QImage XSession::screenshot() const {
  const auto png = run("import -window root png:-");
  if (!png) {
    return {};
  }
  return QImage::fromData(reinterpret_cast<const uchar*>(png->data()),
                          static_cast<int>(png->size()), "PNG");
}

pid_t XSession::spawn(const std::vector<std::string>& argv,
                      int displayFd,
                      const std::vector<std::string>& extraEnvironment) {
  // Tells whether an inherited variable gives way to one set below. For "LANG=C" the length is 4,
  // so an extra "LANG=de" matches, while "LANGUAGE=de" does not, having no '=' at index 4.
  // Dropping the old entry matters because a lookup usually finds the first of two duplicates.
  const auto replaced = [&](const char* entry) {
    const char* equals = std::strchr(entry, '=');
    const std::size_t length = equals != nullptr ? static_cast<std::size_t>(equals - entry) : 0;
    for (const std::string& extra : extraEnvironment) {
      if (extra.size() > length && extra[length] == '=' &&
          extra.compare(0, length, entry, length) == 0) {
        return true;
      }
    }
    return std::strncmp(entry, "DISPLAY=", 8) == 0 || std::strncmp(entry, "HOME=", 5) == 0;
  };
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!replaced(*entry)) {
      environment.emplace_back(*entry);
    }
  }
  if (!m_display.empty()) {
    environment.push_back("DISPLAY=" + m_display);
  }
  // openbox and trayer read their settings from the home directory: an empty one.
  environment.push_back("HOME=" + m_directory.string());
  environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
  // The log is named after the program, so argv.front() must be a bare name: joining an absolute
  // path would replace m_directory. Two clients with the same name share one log.
  const pid_t pid =
      spawnLogged(argv, std::move(environment), m_directory / (argv.front() + ".log"), displayFd);
  if (pid > 0) {
    m_children.push_back(pid);
  }
  return pid;
}

pid_t spawnLogged(const std::vector<std::string>& argv,
                  std::vector<std::string> environment,
                  const std::filesystem::path& log,
                  int inheritedFd) {
  // These arrays only point into `environment` and `argv`, which must stay unchanged until
  // posix_spawnp returns. Both need a closing null pointer.
  std::vector<char*> envp;
  for (auto& entry : environment) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  // File actions run in the order they were added, so standard output is already the log here, and
  // both streams share one open file.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  if (inheritedFd >= 0) {
    // The duplicate does not inherit close-on-exec, so descriptor 3 survives into the program
    // while the O_CLOEXEC original is closed.
    posix_spawn_file_actions_adddup2(&actions, inheritedFd, 3);
  }
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args.front(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself rather than setting errno.
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv.front() << ": " << std::strerror(spawned);
    return -1;
  }
  return pid;
}

std::optional<std::string> XSession::run(const std::string& command) const {
  // A shell interprets the line, so callers must quote special characters. The DISPLAY prefix
  // covers only the first command of a pipeline.
  const std::string line = "DISPLAY=" + m_display + " " + command + " 2>/dev/null";
  FILE* pipe = popen(line.c_str(), "r");
  if (pipe == nullptr) {
    return std::nullopt;
  }
  std::string output;
  char buffer[4096];
  std::size_t count;
  while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    // Appending by count keeps zero bytes, which the PNG data for screenshot() contains.
    output.append(buffer, count);
  }
  const int status = pclose(pipe);
  // Output of a failed tool is dropped. The window searches rely on this, taking a non-zero exit
  // for "no such window".
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return output;
}

void XSession::click(QPoint point) const {
  // No --sync: it waits for a motion event that never comes when the pointer is there already.
  EXPECT_TRUE(run("xdotool mousemove " + std::to_string(point.x()) + " " +
                  std::to_string(point.y()) + " click 1"))
      << "xdotool click at " << point.x() << "," << point.y();
}

// The class is an unanchored pattern here, so a longer class name containing it also matches,
// unlike in findMappedWindow.
bool XSession::waitForWindowOfClass(const std::string& className,
                                    std::chrono::milliseconds timeout) {
  return waitUntil(
      [&] { return run("xdotool search --onlyvisible --class " + className).has_value(); },
      timeout);
}

namespace {

// Parses `xdotool getwindowgeometry --shell` output.
std::optional<QRect> parseGeometry(const std::string& text) {
  int x = 0, y = 0, width = 0, height = 0;
  std::istringstream lines(text);
  std::string line;
  int found = 0;
  while (std::getline(lines, line)) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) {
      continue;
    }
    const std::string key = line.substr(0, equals);
    const int value = std::atoi(line.c_str() + equals + 1);
    if (key == "X") {
      x = value, ++found;
    } else if (key == "Y") {
      y = value, ++found;
    } else if (key == "WIDTH") {
      width = value, ++found;
    } else if (key == "HEIGHT") {
      height = value, ++found;
    }
  }
  // All four values are needed for a rectangle; other keys in the output are ignored. Empty text,
  // which callers pass when the tool fails, ends here too.
  if (found != 4) {
    return std::nullopt;
  }
  return QRect(x, y, width, height);
}

}  // namespace

std::optional<QRect> XSession::findMappedWindow(const std::string& className, QSize size) const {
  const auto windows = run("xdotool search --onlyvisible --class '^" + className + "$'");
  if (!windows) {
    return std::nullopt;
  }
  std::istringstream ids(*windows);
  std::string id;
  while (ids >> id) {
    // A window can vanish between the search and this query; it then yields no geometry and the
    // loop moves on to the next id.
    const auto geometry =
        parseGeometry(run("xdotool getwindowgeometry --shell " + id).value_or(""));
    if (geometry && geometry->size() == size) {
      return geometry;
    }
  }
  return std::nullopt;
}

std::optional<QRect> XSession::mappedWindowNamed(const std::string& name) const {
  const auto windows = run("xdotool search --onlyvisible --name '^" + name + "$'");
  if (!windows) {
    return std::nullopt;
  }
  std::istringstream ids(*windows);
  std::string id;
  // Only the first match is measured, even when several windows carry the name.
  ids >> id;
  return parseGeometry(run("xdotool getwindowgeometry --shell " + id).value_or(""));
}

}  // namespace proctor::testing

// Starting, stopping and driving a private PulseAudio daemon through pactl.
#include "support/pulse/pulse_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include "support/test_time.h"

extern char** environ;

namespace proctor::testing {

namespace {

using namespace std::chrono_literals;

constexpr auto kStartTimeout = 10s;
constexpr auto kCommandTimeout = 10s;

// argv and envp built before fork, so the child only calls async-signal-safe functions.
struct ExecArguments {
  // The pointer vectors refer into the two storage vectors, so each storage vector is complete
  // before its first pointer is taken. Adding a string later could move the others and leave
  // pointers dangling.
  std::vector<std::string> storage;
  std::vector<char*> argv;
  std::vector<std::string> environmentStorage;
  std::vector<char*> envp;

  ExecArguments(const std::vector<std::string>& arguments,
                const std::vector<std::pair<std::string, std::string>>& overrides)
      : storage(arguments) {
    for (auto& argument : storage) {
      argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const auto name = text.substr(0, text.find('='));
      bool overridden = false;
      for (const auto& [key, value] : overrides) {
        overridden = overridden || key == name;
      }
      // An inherited variable that is overridden is left out, not duplicated: HOME=/root
      // disappears and only the HOME from `overrides` is passed on.
      if (!overridden) {
        environmentStorage.emplace_back(text);
      }
    }
    for (const auto& [key, value] : overrides) {
      environmentStorage.push_back(key + "=" + value);
    }
    for (auto& entry : environmentStorage) {
      envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
  }
};

std::filesystem::path makeTemporaryDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "proctor-pulse-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    // The empty path makes start() return false, and the destructor then has nothing to remove.
    return {};
  }
  return pattern;
}

std::string escapePropertyValue(const std::string& value) {
  std::string escaped;
  for (const char c : value) {
    // Quotes and backslashes get a backslash in front, so a"b becomes a\"b and cannot end the
    // quoted value early.
    if (c == '"' || c == '\'' || c == '\\') {
      escaped.push_back('\\');
    }
    escaped.push_back(c);
  }
  return escaped;
}

std::optional<std::uint32_t> parseIndex(const std::optional<std::string>& output) {
  if (!output) {
    return std::nullopt;
  }
  std::uint32_t index = 0;
  const auto* begin = output->data();
  const auto* end = begin + output->size();
  // from_chars stops at the first character that is not a digit, so "23\n" gives 23. Empty output,
  // text without leading digits and numbers beyond 32 bits give nothing.
  if (std::from_chars(begin, end, index).ec != std::errc()) {
    return std::nullopt;
  }
  return index;
}

}  // namespace

std::string pulsePropertyList(const PulseDaemon::Properties& properties) {
  std::string list;
  for (const auto& [key, value] : properties) {
    if (!list.empty()) {
      list.push_back(' ');
    }
    // Two properties a=x and b=y z come out as a="x" b="y z"; the quotes keep the space inside the
    // value.
    list += key + "=\"" + escapePropertyValue(value) + "\"";
  }
  return list;
}

PulseDaemon::PulseDaemon() : m_directory(makeTemporaryDirectory()), m_ownsDirectory(true) {
  start();
}

PulseDaemon::PulseDaemon(std::filesystem::path directory) : m_directory(std::move(directory)) {
  start();
}

PulseDaemon::~PulseDaemon() {
  // The daemon is stopped and reaped before its directory goes, so it cannot write there during
  // the removal.
  stop();
  if (m_ownsDirectory && !m_directory.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(m_directory, ignored);
  }
}

std::string PulseDaemon::serverAddress() const {
  return "unix:" + (m_directory / "run" / "native").string();
}

std::vector<std::pair<std::string, std::string>> PulseDaemon::environment() const {
  const auto home = m_directory / "home";
  return {
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"XDG_RUNTIME_DIR", (m_directory / "xdg").string()},
      {"PULSE_RUNTIME_PATH", (m_directory / "run").string()},
      {"PULSE_STATE_PATH", (m_directory / "state").string()},
      {"PULSE_SERVER", serverAddress()},
  };
}

void PulseDaemon::exportEnvironment() const {
  for (const auto& [key, value] : environment()) {
    ::setenv(key.c_str(), value.c_str(), 1);
  }
}

bool PulseDaemon::start() {
  if (m_directory.empty()) {
    return false;
  }
  if (running()) {
    return true;
  }
  for (const char* sub : {"home", "home/.config", "xdg", "run", "state"}) {
    std::filesystem::create_directories(m_directory / sub);
  }
  ::chmod((m_directory / "xdg").c_str(), 0700);
  ::chmod((m_directory / "run").c_str(), 0700);

  const std::string socket = (m_directory / "run" / "native").string();
  // With -n the default startup script is skipped, and -L loads just the socket module, so the
  // host's configuration plays no part. An idle time of -1 keeps the daemon alive while no client
  // is connected.
  ExecArguments exec(
      {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
       "--log-target=stderr", "--realtime=no", "--high-priority=no", "-L",
       "module-native-protocol-unix socket=" + socket + " auth-anonymous=1"},
      environment());
  // Appending keeps the output of earlier daemons when one is restarted in the same directory. If
  // the log cannot be opened, the daemon inherits the test's own output.
  const int log =
      ::open((m_directory / "daemon.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const pid_t pid = ::fork();
  // A session of its own keeps terminal signals such as Ctrl-C from reaching the daemon directly.
  // Status 127 marks a failed exec.
  if (pid == 0) {
    ::setsid();
    if (log >= 0) {
      ::dup2(log, STDOUT_FILENO);
      ::dup2(log, STDERR_FILENO);
    }
    ::execvpe(exec.argv[0], exec.argv.data(), exec.envp.data());
    ::_exit(127);
  }
  if (log >= 0) {
    ::close(log);
  }
  if (pid < 0) {
    return false;
  }
  m_pid = pid;

  const auto deadline = deadlineAfter(kStartTimeout);
  while (std::chrono::steady_clock::now() < deadline) {
    // A daemon that fails to start is a zombie by now, which running() reports as not running, so
    // the loop ends without using up the timeout.
    if (!running()) {
      return false;
    }
    // An answer to "info" proves that the socket accepts clients, which a living process alone
    // does not. A call begun just before the deadline may add its own ten seconds.
    if (pactl({"info"})) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  // m_pid is kept on a timeout, so stop() or the destructor can still end the process.
  return false;
}

bool PulseDaemon::running() const {
  if (m_pid <= 0) {
    return false;
  }
  // kill(pid, 0) succeeds on a zombie: look at the state instead.
  std::ifstream stat("/proc/" + std::to_string(m_pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return false;
  }
  // In "4242 (pulseaudio) S 1 ..." the state letter is two characters past the closing
  // parenthesis. The search runs from the end because the name itself may contain parentheses.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

void PulseDaemon::kill() {
  if (m_pid > 0) {
    ::kill(m_pid, SIGKILL);
    waitForExit();
  }
}

void PulseDaemon::stop() {
  if (m_pid > 0) {
    ::kill(m_pid, SIGTERM);
    waitForExit();
  }
}

void PulseDaemon::waitForExit() {
  int status = 0;
  // The wait has no time limit; it is repeated when a signal interrupts it.
  while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Once reaped, the id may be given to another process, so it is cleared to keep kill() and
  // stop() from signalling a stranger. Calling either again does nothing.
  m_pid = -1;
}

// Returns what pactl printed if it exits with 0 in time, otherwise nothing. A command that
// succeeds silently gives an empty string, so callers must test for a value and not for text.
std::optional<std::string> PulseDaemon::pactl(const std::vector<std::string>& arguments) const {
  std::vector<std::string> command = {"pactl", "--server=" + serverAddress()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  ExecArguments exec(command, environment());
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) {
    return std::nullopt;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe[1], STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, STDERR_FILENO);
    }
    ::execvpe(exec.argv[0], exec.argv.data(), exec.envp.data());
    ::_exit(127);
  }
  ::close(pipe[1]);
  if (pid < 0) {
    ::close(pipe[0]);
    return std::nullopt;
  }
  std::string output;
  const auto deadline = deadlineAfter(kCommandTimeout);
  bool timedOut = false;
  for (;;) {
    // The remaining time is worked out anew on each pass, so neither interruptions nor partial
    // output prolong the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd readable{pipe[0], POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      timedOut = true;
      break;
    }
    char buffer[4096];
    const ssize_t got = ::read(pipe[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // End of file is the normal way out: pactl has closed its output, as this process did with its
    // own copy of the write end.
    if (got <= 0) {
      break;
    }
    output.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe[0]);
  // The kill has to precede the wait below, which would otherwise block for as long as a hung
  // pactl lives.
  if (timedOut) {
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return output;
}

std::optional<std::uint32_t> PulseDaemon::loadNullSink(const std::string& name,
                                                       const Properties& properties) {
  // The single quotes hold the whole list together as one module argument, with each value in its
  // own double quotes: sink_properties='a="x" b="y z"'. The number pactl prints is the module
  // index that unloadModule takes.
  return parseIndex(pactl({"load-module", "module-null-sink", "sink_name=" + name,
                           "sink_properties='" + pulsePropertyList(properties) + "'"}));
}

std::optional<std::uint32_t> PulseDaemon::loadPipeSource(const std::string& name,
                                                         const Properties& properties) {
  // The FIFO is named after the source, so two sources of one daemon need different names.
  const auto fifo = m_directory / "run" / (name + ".fifo");
  return parseIndex(
      pactl({"load-module", "module-pipe-source", "source_name=" + name, "file=" + fifo.string(),
             "source_properties='" + pulsePropertyList(properties) + "'"}));
}

bool PulseDaemon::unloadModule(std::uint32_t module) {
  return pactl({"unload-module", std::to_string(module)}).has_value();
}

bool PulseDaemon::setDefaultSink(const std::string& name) {
  return pactl({"set-default-sink", name}).has_value();
}

}  // namespace proctor::testing

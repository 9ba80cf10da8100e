/*
 * Runs the agent binary as a child process and lets tests talk to it through pipes. AgentProcess
 * keeps one agent alive: two reader threads collect its output lines and standard error under a
 * mutex, while the test thread sends lines, waits for matching ones and asks /proc about the
 * process. Its destructor ends the agent, joins the readers and only then checks what was
 * collected. runAgentToExit covers short runs in a single thread, with one deadline for reading
 * and exit. Both start from the same base environment.
 */
#include "support/agent/agent_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <simdjson.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/wait.h>

#include "support/agent/wire_schema_check.h"
#include "support/secrets/watched_secrets.h"
#include "support/test_time.h"

extern char** environ;

namespace proctor::testing {

namespace {

// Builds the environment from nothing, so that settings of the machine running the tests do not
// leak in; only PATH and the sanitizer options are taken over. The home directory is created once
// per test process and carries its pid, which keeps test binaries running side by side apart.
std::map<std::string, std::string> baseEnvironment() {
  static const std::filesystem::path home = [] {
    auto path =
        std::filesystem::temp_directory_path() / ("proctor-agent-home-" + std::to_string(getpid()));
    std::filesystem::create_directories(path / ".config");
    // An empty configuration file: the settings come from each test's environment alone.
    std::ofstream(path / "agent.conf").flush();
    return path;
  }();
  const char* path = std::getenv("PATH");
  std::map<std::string, std::string> environment{
      {"PATH", path != nullptr ? path : "/usr/bin:/bin"},
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"PROCTOR_AGENT_CONFIG", (home / "agent.conf").string()},
      {"PULSE_SERVER", "unix:" + (home / "no-sound-server").string()}};
  // A sanitizer build of the agent runs with the test's sanitizer settings (its suppressions).
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) {
      environment[name] = value;
    }
  }
  return environment;
}

// The base environment with `extra` KEY=VALUE entries added or replacing, as KEY=VALUE texts.
std::vector<std::string> environmentEntries(const std::vector<std::string>& extra) {
  auto environment = baseEnvironment();
  for (const auto& entry : extra) {
    // Splits at the first '=', so a value may contain more of them: "A=b=c" sets A to "b=c". Each
    // entry must contain one.
    const auto equals = entry.find('=');
    environment[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  std::vector<std::string> entries;
  for (const auto& [key, value] : environment) {
    entries.push_back(key + "=" + value);
  }
  return entries;
}

// A null-terminated array of pointers into `texts`, for exec.
std::vector<char*> pointers(const std::vector<std::string>& texts) {
  // The result borrows the characters of `texts`, which must stay alive and unchanged until the
  // spawn call has returned.
  std::vector<char*> result;
  for (const auto& text : texts) {
    result.push_back(const_cast<char*>(text.c_str()));
  }
  result.push_back(nullptr);
  return result;
}

// A "Vm...:" figure of /proc/PID/status in kilobytes, or -1.
long statusKilobytes(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon check makes the field match as a whole. For "VmRSS:   1234 kB" stol skips the
    // blanks, stops at " kB" and gives 1234. A process that has ended but is not yet reaped has no
    // such line and gives -1.
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

}  // namespace

std::string agentBinaryPath() {
  return PROCTOR_AGENT_PATH;
}

// The eventfd is how closeOutput wakes the output reader out of its poll.
AgentProcess::AgentProcess(Options options) : m_stopReading(eventfd(0, EFD_CLOEXEC)) {
  const std::vector<std::string> entries = environmentEntries(options.environment);
  std::vector<char*> envp = pointers(entries);

  int input[2];
  int output[2];
  int error[2];
  // Close-on-exec keeps these ends out of other children the test starts. A stray copy of a write
  // end would keep the readers from ever seeing end of file. The dup2 actions below make copies
  // without the flag for the agent itself.
  if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0 ||
      pipe2(error, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  // Lets a test put the agent before a full pipe: the pipe holds 4096 bytes and the reader takes
  // at most 512 per millisecond, so a write that finds no room fails with EAGAIN instead of
  // blocking.
  if (options.slowNonBlockingOutput) {
    m_readSlowly = true;
    // The status flags belong to the pipe's write end, which the agent shares.
    if (fcntl(output[1], F_SETPIPE_SZ, 4096) < 0 ||
        fcntl(output[1], F_SETFL, fcntl(output[1], F_GETFL) | O_NONBLOCK) < 0) {
      ADD_FAILURE() << "cannot make the output pipe small and non-blocking: "
                    << std::strerror(errno);
    }
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, error[1], STDERR_FILENO);
  // Actions run in the order they were added, so closing after the dup2 calls lets a test start
  // the agent without one of its standard descriptors.
  for (const int descriptor : options.closedAtStart) {
    posix_spawn_file_actions_addclose(&actions, descriptor);
  }
  if (!options.workingDirectory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
  }
  // A fresh process group, so that signals meant for the test never reach the agent.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // An ignored signal stays ignored across exec. Resetting SIGPIPE gives the agent the default
  // action whatever the test process has set.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);

  const std::vector<std::string> command =
      options.command.empty() ? std::vector<std::string>{agentBinaryPath()} : options.command;
  std::vector<char*> argv = pointers(command);
  const int spawned =
      posix_spawn(&m_pid, command.front().c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent must drop the child's ends: while it held output[1] or error[1] itself, the readers
  // would get no end of file after the agent's exit.
  close(input[0]);
  close(output[1]);
  close(error[1]);
  m_input = input[1];
  m_output = output[0];
  m_error = error[0];
  // posix_spawn returns the error number rather than setting errno. The pid of -1 keeps the
  // destructor from signalling or waiting for anything.
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << command.front() << ": " << std::strerror(spawned);
    m_pid = -1;
    return;
  }
  // The threads start last, since they use the descriptors and m_readSlowly without a lock.
  m_outputReader = std::thread([this] { readOutput(); });
  m_errorReader = std::thread([this] {
    char buffer[4096];
    ssize_t count;
    while ((count = read(m_error, buffer, sizeof buffer)) > 0) {
      std::lock_guard lock(m_mutex);
      m_standardError.append(buffer, static_cast<std::size_t>(count));
    }
  });
}

// The order matters. Ending the agent closes its pipe ends, which lets the readers reach end of
// file and be joined; after that the collected text can be read without the lock. An agent already
// reaped by waitForExit is not signalled, because its pid may belong to another process by then.
AgentProcess::~AgentProcess() {
  if (m_pid > 0 && !m_exitStatus) {
    kill(m_pid, SIGKILL);
    int status = 0;
    waitpid(m_pid, &status, 0);
  }
  closeInput();
  if (m_outputReader.joinable()) {
    m_outputReader.join();
  }
  if (m_errorReader.joinable()) {
    m_errorReader.join();
  }
  expectAgentLinesMatchSchemas(m_lines);
  closeOutput();
  if (m_error >= 0) {
    close(m_error);
  }
  // Every run of the agent binary in a test is checked, whatever the test looked at.
  expectNoWatchedSecret(m_lines, "a line the agent wrote");
  std::vector<std::string> errorLines;
  std::istringstream error(m_standardError);
  for (std::string line; std::getline(error, line);) {
    errorLines.push_back(std::move(line));
  }
  expectNoWatchedSecret(errorLines, "the agent's standard error");
}

// Cuts the byte stream into lines. A read that brings "ab\ncd" stores "ab" and keeps "cd" in
// `pending` until its newline arrives; text without a final newline is not stored.
void AgentProcess::readOutput() {
  std::string pending;
  char buffer[65536];
  for (;;) {
    pollfd fds[2] = {{m_output, POLLIN, 0}, {m_stopReading, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    // Checked before the output, so a stop request wins even when more data is waiting.
    if (fds[1].revents != 0) {
      break;
    }
    if (m_readSlowly) {
      std::this_thread::sleep_for(1ms);
    }
    const ssize_t count = read(m_output, buffer, m_readSlowly ? 512 : sizeof buffer);
    if (count <= 0) {
      if (count < 0 && errno == EINTR) {
        continue;
      }
      break;
    }
    pending.append(buffer, static_cast<std::size_t>(count));
    std::size_t start = 0;
    std::size_t end;
    // One time is taken per read, so lines that arrive together share it. m_lines and m_lineTimes
    // grow in step under the lock, and an index means the same line in both.
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(m_mutex);
    while ((end = pending.find('\n', start)) != std::string::npos) {
      m_lines.emplace_back(pending, start, end - start);
      m_lineTimes.push_back(now);
      start = end + 1;
    }
    pending.erase(0, start);
    m_changed.notify_all();
  }
  std::lock_guard lock(m_mutex);
  m_changed.notify_all();
}

// Adds the newline and repeats the write until everything is out, since a pipe may accept only
// part of it. The call blocks while the agent does not read and the pipe is full.
void AgentProcess::send(std::string_view line) {
  std::string data(line);
  data.push_back('\n');
  std::string_view rest = data;
  while (!rest.empty()) {
    const ssize_t written = write(m_input, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      ADD_FAILURE() << "cannot write to the agent: " << std::strerror(errno);
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The agent sees end of file on its standard input. The -1 makes a second call, such as the
// destructor's, do nothing.
void AgentProcess::closeInput() {
  if (m_input >= 0) {
    close(m_input);
    m_input = -1;
  }
}

// Takes the reading end away while the agent may still be writing. The reader is woken and joined
// before the close; otherwise it could poll a descriptor number that has been closed or given to
// something else.
void AgentProcess::closeOutput() {
  if (m_output < 0) {
    return;
  }
  const std::uint64_t one = 1;
  if (write(m_stopReading, &one, sizeof one) < 0) {
    ADD_FAILURE() << "cannot stop the output reader: " << std::strerror(errno);
  }
  if (m_outputReader.joinable()) {
    m_outputReader.join();
  }
  close(m_output);
  m_output = -1;
}

// Returns the index of the first matching line at or after `from`; passing that index plus one
// finds the next match. Lines already received count too. `matches` runs with the mutex held, so
// it must not call lines() or another method that takes it. The agent's exit does not cut the wait
// short.
std::optional<std::size_t> AgentProcess::waitForLine(
    const std::function<bool(std::string_view)>& matches,
    std::chrono::milliseconds timeout,
    std::size_t from) {
  const auto deadline = deadlineAfter(timeout);
  std::unique_lock lock(m_mutex);
  std::size_t next = from;
  for (;;) {
    for (; next < m_lines.size(); ++next) {
      if (matches(m_lines[next])) {
        return next;
      }
    }
    // After a timeout the lines are scanned once more, because one may have arrived just as the
    // deadline passed.
    if (m_changed.wait_until(lock, deadline) == std::cv_status::timeout) {
      for (; next < m_lines.size(); ++next) {
        if (matches(m_lines[next])) {
          return next;
        }
      }
      return std::nullopt;
    }
  }
}

std::optional<std::size_t> AgentProcess::waitForLog(std::string_view message,
                                                    std::chrono::milliseconds timeout,
                                                    std::size_t from,
                                                    bool prefix) {
  // Lines that are not JSON, have another type or lack a message are passed over, not reported.
  // The string views point into the parser's memory, so the comparison has to happen while it
  // exists.
  return waitForLine(
      [&](std::string_view line) {
        simdjson::dom::parser parser;
        simdjson::dom::element element;
        if (parser.parse(line.data(), line.size()).get(element) != simdjson::SUCCESS) {
          return false;
        }
        std::string_view type;
        std::string_view text;
        if (element["type"].get(type) != simdjson::SUCCESS || type != "log.message" ||
            element["data"]["message"].get(text) != simdjson::SUCCESS) {
          return false;
        }
        return prefix ? text.substr(0, message.size()) == message : text == message;
      },
      timeout, from);
}

// Returns a copy, because the reader may append at any moment.
std::vector<std::string> AgentProcess::lines() const {
  std::lock_guard lock(m_mutex);
  return m_lines;
}

std::vector<std::chrono::steady_clock::time_point> AgentProcess::lineTimes() const {
  std::lock_guard lock(m_mutex);
  return m_lineTimes;
}

std::string AgentProcess::standardError() const {
  std::lock_guard lock(m_mutex);
  return m_standardError;
}

// Reads the process state because an agent that has exited stays in /proc as a zombie, state Z,
// until it is reaped. The command name stands in parentheses and may contain some itself, so the
// search runs from the end: in "12 (a) b) S" the state is two characters after the last ')'.
bool AgentProcess::isRunning() const {
  if (m_pid <= 0 || m_exitStatus) {
    return false;
  }
  std::ifstream stat("/proc/" + std::to_string(m_pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = content.rfind(')');
  return close != std::string::npos && close + 2 < content.size() && content[close + 2] != 'Z';
}

// waitpid can reap a child only once, so the status is kept for later calls. A death by signal is
// given as 128 plus its number, as shells do: SIGKILL, 9, becomes 137. On timeout the agent is
// left running.
std::optional<int> AgentProcess::waitForExit(std::chrono::milliseconds timeout) {
  if (m_exitStatus) {
    return m_exitStatus;
  }
  const auto deadline = deadlineAfter(timeout);
  for (;;) {
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return m_exitStatus;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(5ms);
  }
}

long AgentProcess::residentKilobytes() const {
  return statusKilobytes(m_pid, "VmRSS");
}

long AgentProcess::peakResidentKilobytes() const {
  return statusKilobytes(m_pid, "VmHWM");
}

int AgentProcess::openFileDescriptors() const {
  int count = 0;
  std::error_code error;
  // The listing is opened by the test process, so it adds nothing to the agent's count. If it
  // cannot be opened, the result is 0.
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(m_pid) + "/fd", error)) {
    ++count;
  }
  return count;
}

}  // namespace proctor::testing

namespace proctor::testing {

CompletedRun runAgentToExit(const std::vector<std::string>& arguments,
                            std::chrono::milliseconds timeout) {
  CompletedRun run;
  const std::vector<std::string> entries = environmentEntries({});
  std::vector<char*> envp = pointers(entries);
  std::vector<std::string> argumentTexts{agentBinaryPath()};
  argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv = pointers(argumentTexts);

  int output[2];
  int error[2];
  if (pipe2(output, O_CLOEXEC) != 0 || pipe2(error, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is at end of file from the start, so the agent cannot wait for input here.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, error[1], STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(output[1]);
  close(error[1]);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
    close(output[0]);
    close(error[0]);
    return run;
  }

  const auto deadline = deadlineAfter(timeout);
  pollfd fds[2] = {{output[0], POLLIN, 0}, {error[0], POLLIN, 0}};
  std::string* targets[2] = {&run.standardOutput, &run.standardError};
  // Both pipes are polled together; reading one to its end first could leave the agent blocked on
  // the other once that is full. poll skips negative descriptors, so -1 marks a finished pipe.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || poll(fds, 2, static_cast<int>(left.count())) == 0) {
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      char buffer[4096];
      const ssize_t count = read(fds[i].fd, buffer, sizeof buffer);
      if (count > 0) {
        targets[i]->append(buffer, static_cast<std::size_t>(count));
      } else if (count == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
  int status = 0;
  bool ended = false;
  // The agent may close its outputs before it exits, so the exit is awaited separately, within
  // what is left of the same deadline.
  while (!(ended = waitpid(pid, &status, WNOHANG) == pid) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  if (ended) {
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } else {
    // Out of time: the agent is killed and reaped so that it does not outlive the call, and
    // exitStatus is not set.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  // Closes what the deadline left open; pipes read to their end are already -1.
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) {
      close(fd.fd);
    }
  }
  return run;
}

}  // namespace proctor::testing

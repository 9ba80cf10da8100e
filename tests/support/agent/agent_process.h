// Runs the real agent binary as a host would: its standard input and output are pipes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace proctor::testing {

using namespace std::chrono_literals;

class AgentProcess {
 public:
  struct Options {
    // KEY=VALUE entries added to (or replacing) the agent's minimal environment, which holds
    // PATH, a private HOME and XDG_CONFIG_HOME, and no DISPLAY.
    std::vector<std::string> environment;
    // Empty: the test's own working directory.
    std::string workingDirectory;
    // Standard descriptors (0 to 2) the agent starts without, as a careless parent leaves them.
    std::vector<int> closedAtStart;
    // The agent's standard output is a non-blocking pipe of one page that the host drains
    // slowly, so that the agent's writes keep finding it full.
    bool slowNonBlockingOutput = false;
    // Empty: the agent binary is started alone. Otherwise the command that starts it, which
    // ends by executing agentBinaryPath() in its own process (a private mount namespace, another
    // user); its first entry is an absolute path.
    std::vector<std::string> command;
  };

  // Starts the agent; the test fails if it cannot be started.
  explicit AgentProcess(Options options);
  AgentProcess() : AgentProcess(Options{}) {}
  // Kills the agent if it still runs and reaps it. Adds a test failure for every line of its
  // standard output or standard error that holds a watched secret (the client secret, the API
  // key or an access token of a local policy service, support/secrets/watched_secrets.h).
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return m_pid; }

  // Writes `line` and a line feed to the agent's standard input.
  void send(std::string_view line);
  void closeInput();
  // Closes the read end of the agent's standard output: the host has gone away.
  void closeOutput();

  // The next line from index `from` on that satisfies `matches`, waiting up to `timeout`.
  // Returns its index, or nothing on timeout.
  std::optional<std::size_t> waitForLine(const std::function<bool(std::string_view)>& matches,
                                         std::chrono::milliseconds timeout = 10s,
                                         std::size_t from = 0);
  // Waits for a log line whose message equals `message` (or starts with it, when `prefix`).
  std::optional<std::size_t> waitForLog(std::string_view message,
                                        std::chrono::milliseconds timeout = 10s,
                                        std::size_t from = 0,
                                        bool prefix = false);
  std::vector<std::string> lines() const;
  // When each line of lines() was read from the pipe, in the same order.
  std::vector<std::chrono::steady_clock::time_point> lineTimes() const;
  std::string standardError() const;

  // Running and not a zombie.
  bool isRunning() const;
  // The exit status once the agent has ended by itself, or nothing on timeout.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);

  // Resident memory in kilobytes and open file descriptors, from /proc.
  long residentKilobytes() const;
  // The highest resident memory of the agent's life so far.
  long peakResidentKilobytes() const;
  int openFileDescriptors() const;

 private:
  void readOutput();

  pid_t m_pid = -1;
  int m_input = -1;
  int m_output = -1;
  int m_error = -1;
  // Tells the output reader to stop before the output pipe is closed under it.
  int m_stopReading = -1;
  std::optional<int> m_exitStatus;
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_lines;
  std::vector<std::chrono::steady_clock::time_point> m_lineTimes;
  std::string m_standardError;
  bool m_readSlowly = false;
  std::thread m_outputReader;
  std::thread m_errorReader;
};

// The path of the agent binary under test.
std::string agentBinaryPath();

// What the agent printed when started with command-line arguments, and how it ended.
struct CompletedRun {
  // The exit status, 128 + the signal's number when a signal ended it, or nothing when it was
  // still running after the timeout (it is then killed).
  std::optional<int> exitStatus;
  std::string standardOutput;
  std::string standardError;
};

// Runs the agent with `arguments` after its name, in the same environment as AgentProcess and
// with standard input at end of file, until it exits or `timeout` passes.
CompletedRun runAgentToExit(const std::vector<std::string>& arguments,
                            std::chrono::milliseconds timeout = 10s);

}  // namespace proctor::testing

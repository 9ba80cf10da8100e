/*
 * Starts a dbus-daemon in a temporary directory of its own and learns its address through a pipe.
 * The constructor makes the directory, merges the environment, spawns the daemon and waits for the
 * address line. A step that fails records a test failure and returns with m_address empty, which
 * ready() reports as false. The destructor looks only at m_daemon and m_directory, so it also
 * works after a constructor that returned early.
 */
#include "ui/tray/private_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <sys/wait.h>

#include "support/test_time.h"

extern char** environ;

namespace proctor::testing {

PrivateBus::PrivateBus(const std::vector<std::string>& environment) {
  std::string pattern = (std::filesystem::temp_directory_path() / "proctor-bus-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  m_directory = pattern;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  const std::string listen = "--address=unix:path=" + (m_directory / "bus").string();
  const std::string printAddress = "--print-address=" + std::to_string(pipeFds[1]);
  const char* argv[] = {"dbus-daemon",  "--session",          "--nofork", "--nosyslog",
                        listen.c_str(), printAddress.c_str(), nullptr};
  // Keyed by name so that a caller's entry replaces the inherited one: LANG=C takes the place of
  // LANG=pt_BR.UTF-8. The map must live until the spawn, since envp points into its strings.
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    variables[text.substr(0, text.find('='))] = text;
  }
  for (const std::string& entry : environment) {
    variables[entry.substr(0, entry.find('='))] = entry;
  }
  std::vector<char*> envp;
  for (auto& [name, entry] : variables) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  // It complains that it may not raise its file limit, which matters to no test.
  const std::string log = (m_directory / "dbus-daemon.log").string();
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT, 0600);
  const int spawned = posix_spawnp(&m_daemon, "dbus-daemon", &actions, nullptr,
                                   const_cast<char**>(argv), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end closed, read() returns 0 once a daemon that dies early drops its
  // own, instead of leaving the loop to wait for the deadline.
  close(pipeFds[1]);
  if (spawned != 0) {
    close(pipeFds[0]);
    m_daemon = -1;
    ADD_FAILURE() << "cannot start dbus-daemon: " << std::strerror(spawned);
    return;
  }
  // The daemon prints its address once it accepts connections.
  std::string printed;
  const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(10));
  while (printed.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd entry{pipeFds[0], POLLIN, 0};
    if (poll(&entry, 1, 100) <= 0) {
      continue;
    }
    char buffer[256];
    const ssize_t count = read(pipeFds[0], buffer, sizeof buffer);
    if (count <= 0) {
      break;
    }
    printed.append(buffer, static_cast<std::size_t>(count));
  }
  close(pipeFds[0]);
  if (printed.find('\n') == std::string::npos) {
    ADD_FAILURE() << "dbus-daemon printed no address";
    return;
  }
  m_address = printed.substr(0, printed.find('\n'));
}

PrivateBus::~PrivateBus() {
  // kill() with -1 would signal every process the user may signal, so the initial value must not
  // get through.
  if (m_daemon > 0) {
    kill(m_daemon, SIGTERM);
    // Reaped before the directory is removed, as the daemon has its socket and log there.
    waitpid(m_daemon, nullptr, 0);
  }
  if (!m_directory.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(m_directory, ignored);
  }
}

}  // namespace proctor::testing

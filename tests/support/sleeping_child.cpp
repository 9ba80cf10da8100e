/*
 * Starts a real process from a private copy of /bin/sleep and tracks its end. Whichever of
 * running() and waitForEnd() sees the end first reaps the child and stores its signal, and
 * m_reaped keeps later calls from waiting for or signalling that id again.
 */
#include "support/sleeping_child.h"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace proctor::testing {

SleepingChild::SleepingChild(const std::string& name) {
  // mkdtemp() writes the final name into this buffer, so it must be a modifiable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "proctor-child-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  m_directory = pattern;
  m_executable = m_directory / name;
  std::filesystem::copy_file("/bin/sleep", m_executable);
  std::filesystem::permissions(m_executable, std::filesystem::perms::owner_all);

  std::string argument0 = name;
  // In seconds, so the child ends by itself even if nothing kills it.
  std::string argument1 = "1000";
  std::vector<char*> arguments{argument0.data(), argument1.data(), nullptr};
  // posix_spawn returns once the child has run exec, so /proc shows the new executable.
  if (::posix_spawn(&m_pid, m_executable.c_str(), nullptr, nullptr, arguments.data(), environ) !=
      0) {
    throw std::runtime_error("posix_spawn failed");
  }
}

SleepingChild::~SleepingChild() {
  if (!m_reaped) {
    // Still our unreaped child, so the id cannot belong to anyone else.
    ::kill(m_pid, SIGKILL);
    waitForEnd();
  }
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(m_directory, ignored);
}

bool SleepingChild::running() {
  if (m_reaped) {
    return false;
  }
  int status = 0;
  // With WNOHANG, waitpid() returns 0 while the child is still running.
  if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
    m_reaped = true;
    m_endSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  return !m_reaped;
}

int SleepingChild::waitForEnd() {
  if (!m_reaped) {
    int status = 0;
    // A signal handled by the test can interrupt the wait, which then has to be repeated.
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_reaped = true;
    m_endSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  return m_endSignal;
}

int unusedProcessId() {
  std::ifstream file("/proc/sys/kernel/pid_max");
  int pidMax = 0;
  file >> pidMax;
  // Still 0 when the file cannot be opened or parsed.
  if (pidMax <= 0) {
    throw std::runtime_error("cannot read /proc/sys/kernel/pid_max");
  }
  return pidMax + 1;
}

}  // namespace proctor::testing

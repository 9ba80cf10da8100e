// A child of the test running a copy of /bin/sleep under a name of the test's choosing: the only
// kind of process these tests ever signal.
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>

namespace proctor::testing {

class SleepingChild {
 public:
  // Copies /bin/sleep into a fresh temporary directory as `name` and starts it.
  explicit SleepingChild(const std::string& name);
  // Kills and reaps the child if it is still running; removes the copy.
  ~SleepingChild();
  SleepingChild(const SleepingChild&) = delete;
  SleepingChild& operator=(const SleepingChild&) = delete;

  pid_t pid() const { return m_pid; }
  const std::filesystem::path& executable() const { return m_executable; }

  // Whether the child has not ended yet; reaps it if it has.
  bool running();
  // Waits until the child ends; the signal that ended it, or 0 if it exited.
  int waitForEnd();

 private:
  std::filesystem::path m_directory;
  std::filesystem::path m_executable;
  pid_t m_pid = -1;
  bool m_reaped = false;
  int m_endSignal = 0;
};

// The highest process id the system hands out, plus one: no process ever has it.
int unusedProcessId();

}  // namespace proctor::testing

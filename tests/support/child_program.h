// A program started by the test in a process group of its own: the program, and everything it
// starts, ends with the fixture.
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace proctor::testing {

class ChildProgram {
 public:
  // Runs `arguments` (the first being the program's path, or a path relative to `directory`) in
  // `directory`, with `environment` (KEY=VALUE) added to the test's environment. Its standard
  // input is a pipe the test keeps open and never writes to.
  ChildProgram(std::vector<std::string> arguments,
               const std::filesystem::path& directory,
               const std::vector<std::string>& environment = {});
  // Kills the whole process group, then reaps the program.
  ~ChildProgram();
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  pid_t pid() const { return m_pid; }
  // The first line the program writes to its standard output.
  std::string readLine();
  // Whether the program has not ended yet; reaps it if it has.
  bool running();
  // Waits for the program to end: its exit status, or 128 plus the signal that ended it.
  int waitForExit();

 private:
  pid_t m_pid = -1;
  int m_input = -1;
  int m_output = -1;
  bool m_reaped = false;
  int m_status = 0;
};

// A copy of the test's forking program, named as the test chooses, running as a parent with
// helpers of its own executable.
class ForkingProgram {
 public:
  // `desktopFile`, if not empty, is the desktop file the program says it was started from.
  ForkingProgram(const std::string& name, int helpers, const std::string& desktopFile = {});
  ~ForkingProgram();
  ForkingProgram(const ForkingProgram&) = delete;
  ForkingProgram& operator=(const ForkingProgram&) = delete;

  pid_t pid() const { return m_program->pid(); }
  const std::vector<pid_t>& helpers() const { return m_helpers; }
  // Whether this process still exists (a helper is no child of the test).
  static bool alive(pid_t pid);
  // Waits up to 5 s for each process to be gone.
  static bool allGone(const std::vector<pid_t>& pids);

 private:
  std::filesystem::path m_directory;
  std::unique_ptr<ChildProgram> m_program;
  std::vector<pid_t> m_helpers;
};

// A copy of the forking program (built with a GNU build-id note, like every program here) as
// `directory`/`name`, executable by its owner.
std::filesystem::path copyForkingProgram(const std::filesystem::path& directory,
                                         const std::string& name);

// A fresh temporary directory, removed with the object.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::filesystem::path& path() const { return m_path; }
  // Writes `contents` to `relative` (creating its directories); executable when asked.
  std::filesystem::path write(const std::filesystem::path& relative,
                              const std::string& contents,
                              bool executable = false) const;

 private:
  std::filesystem::path m_path;
};

}  // namespace proctor::testing

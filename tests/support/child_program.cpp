/*
 * Spawns programs with their standard input and output on pipes, and records their end in one flag
 * and status, since a process can be reaped only once. The forking fixture builds on this: it
 * copies an executable into a fresh directory, runs it there and learns the helpers' ids from its
 * first output line. Processes that are not the test's children are followed through /proc instead
 * of waitpid.
 */
#include "support/child_program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>

#include "support/test_time.h"

extern char** environ;

namespace proctor::testing {

ChildProgram::ChildProgram(std::vector<std::string> arguments,
                           const std::filesystem::path& directory,
                           const std::vector<std::string>& environment) {
  int input[2];
  int output[2];
  // The dup2 copies made below lose close-on-exec, so the child keeps just those. Without the flag
  // it would also hold the write end of its own input and could never see that input end.
  if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's own pid the group id, which is why the destructor can signal -m_pid.
  posix_spawnattr_setpgroup(&attributes, 0);

  // The given variables go first because glibc's getenv returns the first match, so they win over
  // inherited ones of the same name.
  std::vector<std::string> variables = environment;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    variables.emplace_back(*variable);
  }
  std::vector<char*> argv;
  // The pointers lead into the strings themselves, so `arguments` must not change before the
  // spawn.
  for (std::string& argument : arguments) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& variable : variables) {
    envp.push_back(variable.data());
  }
  envp.push_back(nullptr);
  // posix_spawn returns once the child has run exec, so /proc shows the new executable.
  const int error =
      ::posix_spawn(&m_pid, argv.front(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(input[0]);
  ::close(output[1]);
  // With the test's copy of the write end closed, readLine sees end of file once the last process
  // holding it has ended.
  m_input = input[1];
  m_output = output[0];
  if (error != 0) {
    throw std::runtime_error("posix_spawn failed for " + arguments.front());
  }
}

ChildProgram::~ChildProgram() {
  if (!m_reaped) {
    // The group's id is the unreaped program's own, so it cannot belong to anyone else.
    ::kill(-m_pid, SIGKILL);
    while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(m_input);
  ::close(m_output);
}

std::string ChildProgram::readLine() {
  std::string line;
  char c = 0;
  // Reads byte by byte so that nothing past the line feed is consumed. End of file or an error
  // also ends the line, so an empty result need not mean an empty line.
  while (::read(m_output, &c, 1) == 1 && c != '\n') {
    line.push_back(c);
  }
  return line;
}

bool ChildProgram::running() {
  // WNOHANG gives 0 while the program runs. Once it has ended, the status stays in m_status for a
  // later waitForExit, which then no longer waits.
  if (!m_reaped && ::waitpid(m_pid, &m_status, WNOHANG) == m_pid) {
    m_reaped = true;
  }
  return !m_reaped;
}

int ChildProgram::waitForExit() {
  while (!m_reaped) {
    if (::waitpid(m_pid, &m_status, 0) == m_pid) {
      m_reaped = true;
    } else if (errno != EINTR) {
      return -1;
    }
  }
  // Exit status 3 gives 3; death by SIGKILL (9) gives 137.
  return WIFSIGNALED(m_status) ? 128 + WTERMSIG(m_status) : WEXITSTATUS(m_status);
}

std::filesystem::path copyForkingProgram(const std::filesystem::path& directory,
                                         const std::string& name) {
  const auto executable = directory / name;
  // Throws if the file already exists, so each name can be used once per directory.
  std::filesystem::copy_file(PROCTOR_FORKING_PROGRAM, executable);
  std::filesystem::permissions(executable, std::filesystem::perms::owner_all);
  return executable;
}

ForkingProgram::ForkingProgram(const std::string& name,
                               int helpers,
                               const std::string& desktopFile) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "proctor-forking-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  // mkdtemp has replaced the X's in place, so `pattern` now holds the real name.
  m_directory = pattern;
  const auto executable = copyForkingProgram(m_directory, name);
  std::vector<std::string> arguments{executable.string()};
  if (!desktopFile.empty()) {
    arguments.insert(arguments.end(), {"--desktop-file", desktopFile});
  }
  arguments.push_back(std::to_string(helpers));
  m_program = std::make_unique<ChildProgram>(arguments, m_directory);
  // Blocks until the program has forked its helpers, so the list is complete when the constructor
  // returns. "12 13 " yields 12 and 13.
  std::istringstream ids(m_program->readLine());
  for (pid_t helper = 0; ids >> helper;) {
    m_helpers.push_back(helper);
  }
}

ForkingProgram::~ForkingProgram() {
  // The program runs inside the directory, so it ends before the directory is removed.
  m_program.reset();
  std::error_code ignored;
  std::filesystem::remove_all(m_directory, ignored);
}

bool ForkingProgram::alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return false;
  }
  // The name in parentheses may itself contain ')', so the last one counts. In "12 (web) S 1" it
  // is at 7 and the state at 9. A zombie counts as gone.
  const auto close = line.rfind(')');
  const char state = close + 2 < line.size() ? line[close + 2] : 'X';
  return state != 'Z' && state != 'X';
}

bool ForkingProgram::allGone(const std::vector<pid_t>& pids) {
  // Set once, so the pids share one limit rather than getting one each.
  const auto deadline = deadlineAfter(std::chrono::seconds(5));
  for (const pid_t pid : pids) {
    while (alive(pid)) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return true;
}

TemporaryDirectory::TemporaryDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "proctor-dir-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  m_path = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(m_path, ignored);
}

std::filesystem::path TemporaryDirectory::write(const std::filesystem::path& relative,
                                                const std::string& contents,
                                                bool executable) const {
  // An absolute `relative` would replace m_path here and write outside the directory.
  const auto path = m_path / relative;
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement; Linux refuses to execute a file
  // still open for writing.
  std::ofstream(path, std::ios::binary) << contents;
  if (executable) {
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  return path;
}

}  // namespace proctor::testing

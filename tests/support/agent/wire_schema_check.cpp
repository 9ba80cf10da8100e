/*
 * Hands lines to an external Python validator and turns its report into results or test failures.
 * checkWireLines puts the lines in a LinesFile, runValidator starts the script with that file as
 * standard input and collects its output, and parseReport converts the rows to zero-based indices.
 * Exit status and report must agree before the result counts as a run.
 * expectAgentLinesMatchSchemas sits on top and adds the failures to the current test.
 */
#include "support/agent/wire_schema_check.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string_view>
#include <sys/wait.h>
#include <utility>

// POSIX leaves this declaration to the program; the validator is started with the test's own
// environment.
extern char** environ;

namespace proctor::testing {

namespace {

constexpr std::size_t kShownLineBytes = 400;

// A temporary file that holds the lines for the validator's standard input.
class LinesFile {
 public:
  // The name is unlinked as soon as the file is open, so nothing is left behind even if the test
  // crashes. At the end the offset is rewound, because the child shares it through the inherited
  // descriptor and would otherwise start reading at end of file. On failure fd() is -1.
  explicit LinesFile(const std::vector<std::string>& lines) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "proctor-wire-lines-XXXXXX").string();
    // mkstemp replaces the X characters in place, hence the mutable string.
    m_fd = ::mkstemp(pattern.data());
    if (m_fd < 0) {
      return;
    }
    m_path = pattern;
    ::unlink(m_path.c_str());
    std::string text;
    for (const auto& line : lines) {
      // The line feed after every entry lets the validator's line N stand for entry N - 1, so an
      // entry must not hold a line feed itself.
      text.append(line).push_back('\n');
    }
    std::string_view rest = text;
    while (!rest.empty()) {
      const ssize_t written = ::write(m_fd, rest.data(), rest.size());
      if (written < 0 && errno == EINTR) {
        continue;
      }
      // The descriptor is set to -1 as it is closed, which signals the failure to the caller and
      // keeps the destructor from closing it again.
      if (written <= 0) {
        ::close(std::exchange(m_fd, -1));
        return;
      }
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
    ::lseek(m_fd, 0, SEEK_SET);
  }
  ~LinesFile() {
    if (m_fd >= 0) {
      ::close(m_fd);
    }
  }
  // A copy would close the same descriptor twice.
  LinesFile(const LinesFile&) = delete;
  LinesFile& operator=(const LinesFile&) = delete;

  int fd() const { return m_fd; }

 private:
  int m_fd = -1;
  std::string m_path;
};

// Runs the validator with `input` as its standard input; its standard output and error together
// go to `output`. Returns its exit status, or -1 when it could not be started.
int runValidator(const std::vector<std::string>& arguments, int input, std::string& output) {
  int pipeFds[2];
  // Close-on-exec keeps the original pipe ends out of the validator; the copies made by dup2 below
  // lose that flag and stay open in it.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    output = std::string("pipe: ") + std::strerror(errno);
    return -1;
  }
  std::vector<char*> argv;
  for (const auto& argument : arguments) {
    // The pointers borrow from `arguments`, which outlives the spawn; the cast only satisfies the
    // C signature.
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
  pid_t pid = -1;
  // There is no PATH search, so the first argument must be a path. The error is the return value,
  // not errno.
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (spawned != 0) {
    ::close(pipeFds[0]);
    output = "cannot start " + arguments[0] + ": " + std::strerror(spawned);
    return -1;
  }
  char buffer[65536];
  // The output is drained before waitpid, since a validator that filled the pipe would block while
  // the parent waited for it to exit. End of file can arrive only because the parent has closed
  // its own write end.
  for (;;) {
    const ssize_t count = ::read(pipeFds[0], buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      break;
    }
    output.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A validator killed by signal 9 gives 137, which checkWireLines treats as not having run.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads the validator's "line N: problem" report; N counts from 1.
bool parseReport(std::string_view output, std::vector<WireLineProblem>& problems) {
  constexpr std::string_view kPrefix = "line ";
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view row = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    // The first ": " ends the number, so the problem text may contain further ones. Any other row,
    // such as one of a Python traceback, makes the whole report unreadable.
    const auto colon = row.find(": ");
    if (!row.starts_with(kPrefix) || colon == std::string_view::npos) {
      return false;
    }
    const std::string number(row.substr(kPrefix.size(), colon - kPrefix.size()));
    char* numberEnd = nullptr;
    const unsigned long lineNumber = std::strtoul(number.c_str(), &numberEnd, 10);
    if (number.empty() || *numberEnd != '\0' || lineNumber == 0) {
      return false;
    }
    problems.push_back({lineNumber - 1, std::string(row.substr(colon + 2))});
  }
  return true;
}

}  // namespace

WireCheckResult checkWireLines(const std::vector<std::string>& lines, WireCheckOptions options) {
  WireCheckResult result;
  // With no lines the validator is not started at all, even when checkSchemas is set.
  if (lines.empty()) {
    result.ran = true;
    return result;
  }
  LinesFile file(lines);
  if (file.fd() < 0) {
    result.error =
        std::string("cannot write the lines to a temporary file: ") + std::strerror(errno);
    return result;
  }
  // Isolated mode: the system's python3-jsonschema, whatever PYTHONPATH or user packages say.
  std::vector<std::string> arguments = {
      PROCTOR_PYTHON3, "-I", PROCTOR_WIRE_VALIDATOR, "--direction",
      options.direction == WireDirection::fromAgent ? "from-agent" : "to-agent"};
  if (options.checkSchemas) {
    arguments.emplace_back("--check-schemas");
  }
  std::string output;
  const int status = runValidator(arguments, file.fd(), output);
  // Status 0 must come with no problems and status 1 with at least one; status 1 with empty
  // output, for instance, is an error. The report is parsed only for these two statuses.
  if ((status != 0 && status != 1) || !parseReport(output, result.problems) ||
      (status == 1) != !result.problems.empty()) {
    // parseReport may have stored some rows before it met an unreadable one.
    result.problems.clear();
    result.error =
        "the wire schema check did not run (exit status " + std::to_string(status) + "): " + output;
    return result;
  }
  result.ran = true;
  return result;
}

void expectAgentLinesMatchSchemas(const std::vector<std::string>& lines) {
  const WireCheckResult result = checkWireLines(lines);
  if (!result.ran) {
    ADD_FAILURE() << result.error;
    return;
  }
  for (const auto& [index, problem] : result.problems) {
    // An index past the end shows an empty line instead of reading out of bounds.
    std::string_view line = index < lines.size() ? std::string_view(lines[index]) : "";
    const bool cut = line.size() > kShownLineBytes;
    ADD_FAILURE() << "agent output line " << index
                  << " does not follow docs/protocol.md: " << problem
                  << "\n  line: " << line.substr(0, kShownLineBytes) << (cut ? "..." : "");
  }
}

}  // namespace proctor::testing

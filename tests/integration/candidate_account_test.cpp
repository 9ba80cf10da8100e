// What a process of the candidate's own account can do to the agent and hide from it: the agent
// runs as an unprivileged user, as it does on a candidate's desktop, and so do the candidate's
// programs.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <vector>

#include "support/agent/agent_fixture.h"
#include "support/agent/agent_process.h"
#include "support/agent/agent_reports.h"
#include "support/child_program.h"
#include "support/test_time.h"

namespace proctor {
namespace {

namespace fs = std::filesystem;
using testing::AgentProcess;
using namespace std::chrono_literals;

constexpr uid_t kCandidate = 65534;

std::vector<std::string> asCandidate(std::vector<std::string> command) {
  std::vector<std::string> wrapped{"/usr/bin/setpriv", "--reuid=" + std::to_string(kCandidate),
                                   "--regid=" + std::to_string(kCandidate), "--clear-groups", "--"};
  wrapped.insert(wrapped.end(), command.begin(), command.end());
  return wrapped;
}

// What a process of the candidate's account gets when it turns on process `target`.
struct Reach {
  bool writesStandardOutput = false;
  bool readsEnvironment = false;
  bool readsMemory = false;
  bool attaches = false;
  friend bool operator==(const Reach&, const Reach&) = default;
};

void PrintTo(const Reach& reach, std::ostream* out) {
  *out << "{stdout " << reach.writesStandardOutput << ", environ " << reach.readsEnvironment
       << ", mem " << reach.readsMemory << ", ptrace " << reach.attaches << "}";
}

// Tries each, as the candidate, from a child process; nothing is written.
Reach reachOf(pid_t target) {
  const std::string proc = "/proc/" + std::to_string(target);
  const std::string output = proc + "/fd/1";
  const std::string environment = proc + "/environ";
  const std::string memory = proc + "/mem";
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(kCandidate) != 0 || ::setuid(kCandidate) != 0) {
      ::_exit(128);
    }
    int reached = 0;
    const auto opens = [](const std::string& path, int flags) {
      const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK);
      if (fd >= 0) {
        ::close(fd);
      }
      return fd >= 0;
    };
    reached |= opens(output, O_WRONLY) ? 1 : 0;
    reached |= opens(environment, O_RDONLY) ? 2 : 0;
    reached |= opens(memory, O_RDONLY) ? 4 : 0;
    if (::ptrace(PTRACE_SEIZE, target, nullptr, nullptr) == 0) {
      reached |= 8;
      ::ptrace(PTRACE_DETACH, target, nullptr, nullptr);
    }
    ::_exit(reached);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  const int reached = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  EXPECT_LT(reached, 128) << "the helper could not become the candidate";
  return {(reached & 1) != 0, (reached & 2) != 0, (reached & 4) != 0, (reached & 8) != 0};
}

// The processes whose executable is `path`.
std::vector<pid_t> processesRunning(const fs::path& path) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code error;
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") == std::string::npos &&
        fs::read_symlink(entry.path() / "exe", error) == path) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

pid_t parentOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) {
    return 0;
  }
  std::istringstream fields(line.substr(close + 2));
  char state = 0;
  pid_t parent = 0;
  fields >> state >> parent;
  return parent;
}

// The child of `parent` that runs `path`, once there is one.
std::optional<pid_t> childRunning(pid_t parent, const fs::path& path) {
  std::optional<pid_t> child;
  testing::waitUntil(
      [&] {
        for (const pid_t process : processesRunning(fs::canonical(path))) {
          if (parentOf(process) == parent) {
            child = process;
          }
        }
        return child.has_value();
      },
      testing::scaled(10s));
  return child;
}

class CandidateAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) {
      GTEST_SKIP() << "needs root and setpriv to run the agent as another user";
    }
  }

  std::unique_ptr<AgentProcess> startAgentAsCandidate() {
    AgentProcess::Options options;
    options.command = asCandidate({testing::agentBinaryPath()});
    return testing::startAgent(options);
  }
};

// The agent is not dumpable: no process of its account can open its standard output (a pipe
// of that account, as the host made it) to write a forged report, read its environment or memory
// (where the client secret lies), or attach to it to stop a thread. A program of the same account
// in the same place is reachable every way, so the test can tell.
TEST_F(CandidateAccountTest, NoProcessOfTheAccountCanWriteIntoTheAgentOrAttachToIt) {
  testing::ChildProgram shell(asCandidate({"/bin/sh", "-c", "/bin/sleep 600 | /bin/cat"}),
                              fs::temp_directory_path());
  const auto program = childRunning(shell.pid(), "/bin/sleep");
  ASSERT_TRUE(program);
  AgentProcess::Options options;
  options.command =
      asCandidate({"/bin/sh", "-c", R"("$0" | /bin/cat; exit $?)", testing::agentBinaryPath()});
  auto host = testing::startAgent(options);
  ASSERT_TRUE(host);
  const auto agent = childRunning(host->pid(), testing::agentBinaryPath());
  ASSERT_TRUE(agent);
  EXPECT_EQ(reachOf(*program), (Reach{true, true, true, true}));
  EXPECT_EQ(reachOf(*agent), (Reach{false, false, false, false}));
  EXPECT_TRUE(testing::answersQueries(*host));
  ::kill(*agent, SIGKILL);
}

// A renamed copy of a program that its owner may run but not read (mode 111): the agent cannot
// see what it is, and says so once, naming the process as far as it can.
TEST_F(CandidateAccountTest, AProgramThatCannotBeReadIsNamedInAWarnLine) {
  testing::TemporaryDirectory directory;
  fs::permissions(directory.path(), fs::perms(0755));
  const fs::path copy = testing::copyForkingProgram(directory.path(), "notes");
  fs::permissions(copy, fs::perms(0111));
  auto agent = startAgentAsCandidate();
  ASSERT_TRUE(agent);
  testing::ChildProgram program(asCandidate({copy.string(), "0"}), directory.path());
  ASSERT_EQ(program.readLine(), "");
  const std::string expected =
      "pid " + std::to_string(program.pid()) + " comm \"notes\" argv[0] \"" + copy.string() + "\"";
  const auto warned = agent->waitForLine(
      [&](std::string_view raw) {
        const auto line = testing::parseAgentLine(raw);
        return line && line->text.starts_with("Cannot read the program of application") &&
               line->text.find(expected) != std::string::npos;
      },
      testing::scaled(30s));
  ASSERT_TRUE(warned) << ::testing::PrintToString(agent->lines());
  // Once per application, not at every update.
  const auto nextUpdate = agent->waitForLog("Update Activity", testing::scaled(30s), *warned + 1);
  ASSERT_TRUE(nextUpdate);
  ASSERT_TRUE(agent->waitForLog("Updated!", testing::scaled(30s), *nextUpdate));
  std::size_t count = 0;
  for (const std::string& raw : agent->lines()) {
    const auto line = testing::parseAgentLine(raw);
    count += line && line->text.find(expected) != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(count, 1u);
}

bool hasEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return line.empty() || (close != std::string::npos && line.compare(close, 3, ") Z") == 0);
}

class ExamClientApplicationTest : public testing::AgentFixture {};

// A forbidden program put beside an exam client unpacked in the home directory, and started by
// it, belongs to the exam client's application. Only the agent and the exam client are spared:
// the program is reported under its own process id and ended alone, the exam client runs on.
TEST_F(ExamClientApplicationTest, AForbiddenProgramBesideTheExamClientIsReportedAndEnded) {
  testing::TemporaryDirectory home;
  const fs::path exam = home.path() / "exam";
  fs::create_directories(exam);
  const fs::path client = exam / "exam-client";
  fs::copy_file("/bin/sh", client);
  const fs::path forbidden = testing::copyForkingProgram(exam, m_rule);
  AgentProcess::Options options = agentOptions();
  // The exam client starts the program, then the agent as its child, and stays its host.
  options.command = {client.string(), "-c", R"("$1" 0 >/dev/null & "$0"; exit $?)",
                     testing::agentBinaryPath(), forbidden.string()};
  auto agent = testing::startAgent(options);
  ASSERT_TRUE(agent);
  agent->send(testing::hostCommand("connected"));
  std::vector<pid_t> programs;
  ASSERT_TRUE(testing::waitUntil([&] { return !(programs = processesRunning(forbidden)).empty(); },
                                 testing::scaled(10s)));
  const std::string id = std::to_string(programs.front());
  const auto report = agent->waitForLine(
      [&](std::string_view raw) {
        const auto line = testing::parseAgentLine(raw);
        if (!line || line->kind != "forbidden-program") {
          return false;
        }
        for (const auto& process : testing::reportedProcesses(raw)) {
          if (process.id == id) {
            return true;
          }
        }
        return false;
      },
      testing::scaled(30s));
  ASSERT_TRUE(report);

  const std::size_t mark = agent->lines().size();
  agent->send(testing::hostCommand("kill-program", id));
  EXPECT_TRUE(testing::waitUntil([&] { return hasEnded(programs.front()); }, testing::scaled(10s)));
  EXPECT_FALSE(agent->waitForLog("Not killing application", 0ms, mark, /*prefix=*/true));
  EXPECT_TRUE(testing::answersQueries(*agent));
  EXPECT_FALSE(hasEnded(agent->pid()));
  // The agent is the exam client's child, which the fixture does not end.
  if (const auto child = childRunning(agent->pid(), testing::agentBinaryPath())) {
    ::kill(*child, SIGKILL);
  }
}

}  // namespace
}  // namespace proctor

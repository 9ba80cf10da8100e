// The agent's checks at start of its own sight: a Flatpak, namespaces the machine or the
// candidate made, a /proc that is not its own, a tracer, preloaded libraries.
#include "platform/linux/environment/agent_sight.h"

#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include "support/child_program.h"

namespace proctor {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kCannotSee =
    ": it sees none of the candidate's applications and reports none as forbidden. Run it "
    "outside any sandbox";

const std::string kCannotEnd =
    ": it lists the candidate's applications through another namespace's /proc but cannot end "
    "them. Run it outside any sandbox";

AgentSightProbe realProbe() {
  return {.libraryDirectories = trustedLibraryDirectories()};
}

auto withText(const std::string& text) {
  return Field(&AgentFinding::text, text);
}

// Runs `scenario` in a forked child; its exit status, or 2 when it could not set itself up.
int inChild(const std::function<int()>& scenario) {
  const pid_t child = fork();
  if (child == 0) {
    _exit(scenario());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// The machine may run the tests in a container of its own, which is no evasion.
TEST(AgentSightTest, TheTestsOwnProcessFindsNoEvasion) {
  EXPECT_THAT(checkAgentSight(realProbe()),
              Not(Contains(Field(&AgentFinding::kind, AgentFinding::Kind::evasion))));
}

TEST(AgentSightTest, AFlatpakIsToldByItsInfoFile) {
  testing::TemporaryDirectory root;
  root.write(".flatpak-info", "[Application]\nname=org.example.Exam\n");
  AgentSightProbe probe = realProbe();
  probe.rootDirectory = root.path();
  EXPECT_THAT(checkAgentSight(probe),
              ElementsAre(withText("The agent runs inside a Flatpak sandbox" + kCannotSee)));
}

TEST(AgentSightTest, AProcThatIsNoProcessFileSystemIsTold) {
  testing::TemporaryDirectory proc;
  AgentSightProbe probe = realProbe();
  probe.procDirectory = proc.path();
  EXPECT_THAT(checkAgentSight(probe),
              ElementsAre(withText("The agent's " + proc.path().string() +
                                   " is not the kernel's process file system: the programs it "
                                   "lists may be made up")));
}

// The namespaces the candidate's own account makes: a new user namespace owns the new PID
// namespace. With the outer /proc, the agent's /proc also shows it under another id.
TEST(AgentSightTest, NamespacesTheCandidateMadeAreEvasions) {
  for (const bool ownProc : {false, true}) {
    SCOPED_TRACE(ownProc ? "own /proc" : "the outer /proc");
    const int status = inChild([&] {
      const uid_t outerUid = getuid();
      if (unshare(CLONE_NEWUSER | CLONE_NEWPID | (ownProc ? CLONE_NEWNS : 0)) != 0) {
        return 2;
      }
      // As `unshare --map-current-user`: the account keeps its uid inside.
      const std::string map = std::to_string(outerUid) + " " + std::to_string(outerUid) + " 1";
      std::ofstream("/proc/self/uid_map") << map;
      return inChild([&] {
        if (ownProc && (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                        mount("proc", "/proc", "proc", 0, nullptr) != 0)) {
          return 2;
        }
        const auto findings = checkAgentSight(realProbe());
        std::vector<std::string> texts;
        for (const auto& finding : findings) {
          if (finding.kind != AgentFinding::Kind::evasion) {
            return 3;
          }
          texts.push_back(finding.text);
        }
        const std::vector<std::string> expected = {
            "The agent runs in a PID namespace that its own user made" +
                (ownProc ? kCannotSee : kCannotEnd),
            "The agent runs in a user namespace that its own user made: the system may refuse "
            "it to end the candidate's programs"};
        if (ownProc) {
          return texts == expected ? 0 : 4;
        }
        return texts.size() == 3 && std::equal(expected.begin(), expected.end(), texts.begin()) &&
                       texts[2].starts_with("The agent's /proc is another PID namespace's")
                   ? 0
                   : 5;
      });
    });
    if (status == 2) {
      GTEST_SKIP() << "no user and PID namespace can be made here";
    }
    EXPECT_EQ(status, 0);
  }
}

// A PID namespace owned by the machine's first user namespace, as a container runtime running as
// root makes: a fact of the machine, not the candidate's doing.
TEST(AgentSightTest, APidNamespaceOfTheMachineIsAFact) {
  const int status = inChild([] {
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
      return 2;
    }
    return inChild([] {
      if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("proc", "/proc", "proc", 0, nullptr) != 0) {
        return 2;
      }
      const auto findings = checkAgentSight(realProbe());
      return findings.size() == 1 && findings[0].kind == AgentFinding::Kind::machine &&
                     findings[0].text ==
                         "The agent runs in a PID namespace of the machine's own, as in a "
                         "container: it sees only the programs of that namespace"
                 ? 0
                 : 1;
    });
  });
  if (status == 2) {
    GTEST_SKIP() << "no PID namespace with its own /proc can be made here (it needs "
                    "CAP_SYS_ADMIN)";
  }
  EXPECT_EQ(status, 0);
}

TEST(AgentSightTest, ATracerIsNamed) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  int answer[2];
  ASSERT_EQ(pipe(answer), 0);
  const pid_t traced = fork();
  ASSERT_GE(traced, 0);
  if (traced == 0) {
    char byte = 0;
    // Allows the parent to attach whatever the Yama setting.
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
    if (write(ready[1], &byte, 1) != 1 || read(answer[0], &byte, 1) != 1) {
      _exit(2);
    }
    const auto findings = checkAgentSight(realProbe());
    _exit(findings.size() == 1 &&
                  findings[0].text.starts_with("A tracer is attached to the agent (") &&
                  findings[0].text.find("pid " + std::to_string(getppid()) + ")") !=
                      std::string::npos
              ? 0
              : 1);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(ptrace(PTRACE_SEIZE, traced, nullptr, nullptr), 0);
  ASSERT_EQ(write(answer[1], &byte, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(traced, &status, 0), traced);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (const int fd : {ready[0], ready[1], answer[0], answer[1]}) {
    close(fd);
  }
}

}  // namespace
}  // namespace proctor

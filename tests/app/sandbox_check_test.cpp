// The start-up check that the agent does not run in an application sandbox.
#include "app/sandbox_check.h"

#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "support/child_program.h"

namespace proctor {
namespace {

using ::testing::Optional;

const std::string kConsequence =
    ": it sees none of the candidate's applications and reports none as forbidden. Run it "
    "outside any sandbox";
const std::string kOwnNamespace =
    "The agent runs in a PID namespace of its own, as in an application sandbox" + kConsequence;

constexpr pid_t kLeader = 4242;

// A root directory and a /proc with the namespace links of the agent and its session's leader.
class SandboxCheckTest : public ::testing::Test {
 protected:
  void linkNamespace(const std::string& process, const std::string& target) {
    const auto directory = m_directory.path() / "proc" / process / "ns";
    std::filesystem::create_directories(directory);
    std::filesystem::create_symlink(target, directory / "pid");
  }

  SandboxProbe probe(pid_t sessionLeader = kLeader) const {
    return {.rootDirectory = m_directory.path() / "root",
            .procDirectory = m_directory.path() / "proc",
            .sessionLeader = sessionLeader};
  }

  testing::TemporaryDirectory m_directory;
};

TEST_F(SandboxCheckTest, AFlatpakIsToldByItsInfoFile) {
  linkNamespace("self", "pid:[4026531836]");
  linkNamespace(std::to_string(kLeader), "pid:[4026531836]");
  EXPECT_EQ(sandboxWarning(probe()), std::nullopt);
  m_directory.write("root/.flatpak-info", "[Application]\nname=org.example.Exam\n");
  EXPECT_THAT(sandboxWarning(probe()),
              Optional("The agent runs inside a Flatpak sandbox" + kConsequence));
}

TEST_F(SandboxCheckTest, ASessionLeaderOutOfSightOrInAnotherNamespaceIsTold) {
  linkNamespace("self", "pid:[4026532100]");
  linkNamespace(std::to_string(kLeader), "pid:[4026531836]");
  EXPECT_THAT(sandboxWarning(probe()), Optional(kOwnNamespace));
  EXPECT_THAT(sandboxWarning(probe(0)), Optional(kOwnNamespace));
}

// A leader whose namespace cannot be read (another user's process) proves nothing.
TEST_F(SandboxCheckTest, AnUnreadableNamespaceIsNoSandbox) {
  linkNamespace("self", "pid:[4026531836]");
  EXPECT_EQ(sandboxWarning(probe()), std::nullopt);
}

// The real thing: a child in a PID namespace of its own, where its session's leader is out of
// sight.
TEST(SandboxCheckInNamespaceTest, APidNamespaceOfItsOwnIsTold) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 2: no new namespace may be made here.
    if (unshare(CLONE_NEWPID) != 0) {
      _exit(2);
    }
    const pid_t inside = fork();
    if (inside == 0) {
      _exit(sandboxWarning() == kOwnNamespace ? 0 : 1);
    }
    int status = 0;
    waitpid(inside, &status, 0);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) {
    GTEST_SKIP() << "no PID namespace can be made here (it needs CAP_SYS_ADMIN)";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace proctor

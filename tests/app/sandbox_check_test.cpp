// The start-up check that the agent does not run in an application sandbox.
#include "app/sandbox_check.h"

#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

namespace proctor {
namespace {

using ::testing::Optional;

const std::string kConsequence =
    ": it sees none of the candidate's applications and reports none as forbidden. Run it "
    "outside any sandbox";

TEST(SandboxCheckTest, AFlatpakIsToldByItsInfoFile) {
  std::string pattern = std::filesystem::temp_directory_path() / "proctor-sandbox-XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path root = pattern;
  EXPECT_EQ(sandboxWarning({.rootDirectory = root}), std::nullopt);
  std::ofstream(root / ".flatpak-info") << "[Application]\nname=org.example.Exam\n";
  EXPECT_THAT(sandboxWarning({.rootDirectory = root}),
              Optional("The agent runs inside a Flatpak sandbox" + kConsequence));
  std::filesystem::remove_all(root);
}

// Sandboxes give their applications a PID namespace of their own, where the session's leader
// is out of sight.
TEST(SandboxCheckTest, APidNamespaceOfItsOwnIsTold) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 2: no new namespace may be made here.
    if (unshare(CLONE_NEWPID) != 0) {
      _exit(2);
    }
    const pid_t inside = fork();
    if (inside == 0) {
      const bool told = sandboxWarning() ==
                        "The agent runs in a PID namespace of its own, as "
                        "in an application sandbox" +
                            kConsequence;
      _exit(told ? 0 : 1);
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
  EXPECT_EQ(sandboxWarning(), std::nullopt);
}

}  // namespace
}  // namespace proctor

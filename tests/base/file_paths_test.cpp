// The executable's directory and the file check the agent uses to find what lies beside it.
#include "base/file_paths.h"

#include <gtest/gtest.h>

namespace proctor {
namespace {

TEST(FilePathsTest, ParentDirectoryDropsTheLastComponentDownToTheRoot) {
  const struct {
    const char* path;
    const char* parent;
  } cases[] = {
      {"/opt/agent/bin", "/opt/agent"},
      {"/opt/agent/bin/proctor-agent", "/opt/agent/bin"},
      {"/bin", ""},
      {"proctor-agent", ""},
  };
  for (const auto& testCase : cases) {
    EXPECT_EQ(parentDirectory(testCase.path), testCase.parent) << testCase.path;
  }
}

TEST(FilePathsTest, TheExecutableLiesInItsDirectoryAndOnlyRegularFilesCount) {
  const auto directory = executableDirectory();
  ASSERT_TRUE(directory.has_value());
  EXPECT_TRUE(isRegularFile(*directory + "/base_tests"));
  EXPECT_FALSE(isRegularFile(*directory));
  EXPECT_FALSE(isRegularFile(*directory + "/no-such-file"));
}

}  // namespace
}  // namespace proctor

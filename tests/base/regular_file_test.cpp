// The bounded reader of files others control: what it refuses and why, and that it never waits.
#include "base/regular_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace proctor {
namespace {

class RegularFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = std::filesystem::temp_directory_path() / "proctor-regular-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    m_directory = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(m_directory); }

  std::filesystem::path m_directory;
};

TEST_F(RegularFileTest, ReadsARegularFileUpToTheBoundAndRefusesTheRestWithTheirReason) {
  std::ofstream(m_directory / "small") << "0123456789";
  std::ofstream(m_directory / "large") << std::string(2048, 'x');
  std::ofstream(m_directory / "empty");
  ASSERT_EQ(mkfifo((m_directory / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(m_directory / "small", m_directory / "link");
  struct Case {
    std::string name;
    RegularFileRead::Problem problem;
    std::string contents;
    std::string description;
  };
  using Problem = RegularFileRead::Problem;
  const Case cases[] = {
      {"small", Problem::none, "0123456789", ""},
      {"link", Problem::none, "0123456789", ""},
      {"empty", Problem::none, "", ""},
      {"large", Problem::tooLarge, "", "is larger than 1 KiB"},
      // A FIFO without a writer would block an ordinary open for ever.
      {"fifo", Problem::notRegular, "", "is not a regular file"},
      {".", Problem::notRegular, "", "is not a regular file"},
      {"missing", Problem::cannotOpen, "", "cannot be read: No such file or directory"},
  };
  const int directory = ::open(m_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const RegularFileRead read = readRegularFile(directory, testCase.name.c_str(), 1024);
    EXPECT_EQ(read.problem, testCase.problem);
    EXPECT_EQ(read.contents, testCase.contents);
    EXPECT_EQ(read.describe(1024), testCase.description);
    EXPECT_EQ(static_cast<bool>(read), testCase.problem == Problem::none);
  }
  ::close(directory);
  const RegularFileRead absolute = readRegularFile(AT_FDCWD, (m_directory / "small").c_str(), 10);
  EXPECT_EQ(absolute.contents, "0123456789");
  EXPECT_TRUE(S_ISREG(absolute.status.st_mode));
}

}  // namespace
}  // namespace proctor

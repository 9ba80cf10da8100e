#include "base/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "support/captured_output.h"

namespace proctor {
namespace {

// Lines far beyond a pipe's atomic write size, from several threads, through the real standard
// output: each line must arrive whole.
TEST(OutputTest, ConcurrentLongLinesThroughAPipeNeverInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int savedStdout = dup(STDOUT_FILENO);
  ASSERT_EQ(dup2(fds[1], STDOUT_FILENO), STDOUT_FILENO);
  close(fds[1]);

  std::string received;
  std::thread drain([&] {
    char buffer[65536];
    ssize_t count;
    while ((count = read(fds[0], buffer, sizeof buffer)) > 0) {
      received.append(buffer, static_cast<std::size_t>(count));
    }
  });

  constexpr int kThreads = 4;
  constexpr int kLinesPerThread = 50;
  std::vector<std::thread> writers;
  for (int thread = 0; thread < kThreads; ++thread) {
    writers.emplace_back([thread] {
      const std::string text(20000, static_cast<char>('a' + thread));
      for (int i = 0; i < kLinesPerThread; ++i) {
        sendLog(text, LogLevel::info);
      }
    });
  }
  for (auto& writer : writers) {
    writer.join();
  }
  dup2(savedStdout, STDOUT_FILENO);
  close(savedStdout);
  drain.join();
  close(fds[0]);

  int lines = 0;
  std::size_t start = 0;
  for (std::size_t end; (end = received.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string_view line(received.data() + start, end - start);
    const char letter =
        line[std::string_view(R"({"type":"log.message","data":{"message":")").size()];
    EXPECT_EQ(line, R"({"type":"log.message","data":{"message":")" + std::string(20000, letter) +
                        R"(","level":"info"}})");
    ++lines;
  }
  EXPECT_EQ(start, received.size());
  EXPECT_EQ(lines, kThreads * kLinesPerThread);
}

TEST(OutputTest, WritingToAClosedPipeIsIgnored) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  const int savedStdout = dup(STDOUT_FILENO);
  dup2(fds[1], STDOUT_FILENO);
  close(fds[1]);
  const auto previous = std::signal(SIGPIPE, SIG_IGN);

  sendLog("nobody reads this", LogLevel::info);

  std::signal(SIGPIPE, previous);
  dup2(savedStdout, STDOUT_FILENO);
  close(savedStdout);
  SUCCEED();
}

}  // namespace
}  // namespace proctor

#include "base/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "base/secret_redaction.h"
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

struct QuoteCase {
  const char* label;
  std::string quoted;
  std::string expected;
};

// Over the cap by way of a secret that the cut would otherwise leave half in the line.
const std::string kSecret = "0c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f";
const std::string kBeforeSecret(kMaxQuotedBytes - 10, 'p');

class QuoteTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, RedactsThenCapsTheQuote) {
  logSecrets().addLasting(kSecret);
  testing::CapturedOutput output;
  sendLogQuoting("Value=", GetParam().quoted, LogLevel::debug, ")");
  EXPECT_EQ(output.logs(), (std::vector<testing::LogLine>{{GetParam().expected, "debug"}}));
}

INSTANTIATE_TEST_SUITE_P(
    Quotes,
    QuoteTest,
    ::testing::Values(
        QuoteCase{"short", "x", "Value=x)"},
        QuoteCase{"at_the_cap", std::string(kMaxQuotedBytes, 'x'),
                  "Value=" + std::string(kMaxQuotedBytes, 'x') + ")"},
        QuoteCase{"secret_across_the_cut", kBeforeSecret + kSecret + std::string(100, 'q'),
                  "Value=" + kBeforeSecret + "***" + std::string(7, 'q') + "\u2026 (" +
                      std::to_string(kBeforeSecret.size() + kSecret.size() + 100) + " bytes))"},
        // The cut falls inside the two bytes of "é" and moves before it.
        QuoteCase{"cut_at_a_character", std::string(kMaxQuotedBytes - 1, 'a') + "\u00e9b",
                  "Value=" + std::string(kMaxQuotedBytes - 1, 'a') + "\u2026 (" +
                      std::to_string(kMaxQuotedBytes + 2) + " bytes))"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(OutputTest, EveryLogLineIsRedacted) {
  logSecrets().addRecent("tok.en-for-output-test");
  testing::CapturedOutput output;
  sendLog("Authorization: Bearer tok.en-for-output-test", LogLevel::error);
  EXPECT_EQ(output.logTexts(), std::vector<std::string>{"Authorization: Bearer ***"});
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

// Settings an administrator or a hostile environment got wrong: a FIFO as the configuration
// file or as the CA file, and token paths with a blank or control character. The agent says
// what is wrong in one error line and runs on.
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "support/agent/agent_process.h"
#include "support/agent/agent_reports.h"
#include "support/policy/local_policy_service.h"

namespace proctor {
namespace {

using testing::AgentProcess;
using testing::LocalPolicyService;
using namespace std::chrono_literals;

constexpr auto kVersionCommand = R"({"type":"app.message","data":{"type":"current-version"}})";

class SettingsFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_fifo = std::filesystem::temp_directory_path() /
             ("proctor-settings-fifo-" + std::to_string(getpid()));
    ASSERT_EQ(mkfifo(m_fifo.c_str(), 0600), 0);
  }
  void TearDown() override { std::filesystem::remove(m_fifo); }

  // Starts the agent with the local service's settings and `extra`, and checks that it writes
  // `error` and still answers.
  std::unique_ptr<AgentProcess> expectErrorAndAnswers(const std::vector<std::string>& extra,
                                                      const std::string& error) {
    AgentProcess::Options options;
    options.environment = testing::agentEnvironment(m_service, nullptr);
    options.environment.insert(options.environment.end(), extra.begin(), extra.end());
    auto agent = std::make_unique<AgentProcess>(options);
    EXPECT_TRUE(agent->waitForLog(error)) << error;
    agent->send(kVersionCommand);
    EXPECT_TRUE(agent->waitForLine([](std::string_view line) {
      return line.find(R"("type":"current-version")") != std::string_view::npos;
    }));
    return agent;
  }

  LocalPolicyService m_service;
  std::string m_fifo;
};

TEST_F(SettingsFaultTest, AFifoAsConfigurationFileOrCaFileIsAnErrorNotAHang) {
  expectErrorAndAnswers({"PROCTOR_AGENT_CONFIG=" + m_fifo},
                        "Configuration file " + m_fifo + " is not a regular file");
  expectErrorAndAnswers(
      {"PROCTOR_CA_FILE=" + m_fifo},
      "Setting caFile (PROCTOR_CA_FILE) names \"" + m_fifo + "\", which is not a regular file");
}

// Such a path made the token URL invalid: no request went out and nothing said why.
TEST_F(SettingsFaultTest, ATokenPathWithABlankOrControlCharacterFallsBackToTheDefault) {
  for (const char character : {' ', '\t', '\r', '\n', '\x7f'}) {
    SCOPED_TRACE(static_cast<int>(character));
    const auto agent = expectErrorAndAnswers(
        {std::string("PROCTOR_TOKEN_PATH=/auth/") + character + "token"},
        "Setting tokenPath (PROCTOR_TOKEN_PATH) holds a space or control character; using the "
        "default " +
            m_service.tokenPath());
    EXPECT_TRUE(agent->waitForLog("Access token received successfully", 20s));
  }
}

}  // namespace
}  // namespace proctor

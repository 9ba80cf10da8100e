// Settings an administrator or a hostile environment got wrong: a FIFO as the configuration
// file or as the CA file, and token paths with a blank or control character. The agent says
// what is wrong in one error line and runs on.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "support/agent/agent_process.h"
#include "support/agent/agent_reports.h"
#include "support/policy/local_policy_service.h"
#include "support/secrets/watched_secrets.h"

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

// The environment of the local service's settings without `dropped`, plus `extra`.
std::vector<std::string> environmentWithout(const LocalPolicyService& service,
                                            std::string_view dropped,
                                            const std::vector<std::string>& extra = {}) {
  std::vector<std::string> environment;
  for (const auto& entry : testing::agentEnvironment(service)) {
    if (!entry.starts_with(std::string(dropped) + "=")) {
      environment.push_back(entry);
    }
  }
  environment.insert(environment.end(), extra.begin(), extra.end());
  return environment;
}

std::string writeTextFile(const std::filesystem::path& path,
                          const std::string& text,
                          mode_t mode = 0644) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  chmod(path.c_str(), mode);
  return path;
}

// What an administrator's typo or a candidate's odd settings do to the real agent: it says what
// is wrong without quoting a secret, and runs on. Every run is scanned for the secrets in every
// spelling when it ends.
TEST_F(SettingsFaultTest, OddSettingsAreToldWithoutQuotingASecret) {
  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() / ("proctor-settings-" + std::to_string(getpid()));
  // A secret written with a colon: what stands before its padding is the same secret.
  testing::watchSecret("base64 secret", "+7bHN8sY4qVyKw3sMmoRQw==");
  testing::watchSecret("URL password", "Hunter2Pass");
  const std::string host = m_service.baseUrl().substr(std::string_view("https://").size());
  struct Case {
    std::string name;
    std::vector<std::string> environment;
    std::string expected;
    bool prefix = false;
  };
  const Case cases[] = {
      {"a byte-order mark before the first setting",
       environmentWithout(
           m_service, "PROCTOR_POLICY_SERVICE_URL",
           {"PROCTOR_AGENT_CONFIG=" +
            writeTextFile(directory / "bom.conf",
                          "\xEF\xBB\xBFpolicyServiceBaseUrl = " + m_service.baseUrl() + "\n")}),
       "Value=", true},
      {"a secret after a colon",
       environmentWithout(
           m_service, "",
           {"PROCTOR_AGENT_CONFIG=" +
            writeTextFile(directory / "colon.conf", "clientSecret: +7bHN8sY4qVyKw3sMmoRQw==\n")}),
       "Ignoring line 1 of configuration file " + (directory / "colon.conf").string() +
           ": unknown setting 'clientSecret:'; settings are written key = value"},
      {"a password in the base URL",
       environmentWithout(m_service, "PROCTOR_POLICY_SERVICE_URL",
                          {"PROCTOR_POLICY_SERVICE_URL=https://admin:Hunter2Pass@" + host + "/"}),
       "Setting policyServiceBaseUrl (PROCTOR_POLICY_SERVICE_URL) ends with a slash, removed: "
       "using \"https://admin:***@" +
           host + "\""},
      {"an API key of one letter",
       environmentWithout(m_service, "PROCTOR_API_KEY", {"PROCTOR_API_KEY=e"}),
       "Setting apiKey is shorter than 8 characters and is not used"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    AgentProcess::Options options;
    options.environment = testCase.environment;
    AgentProcess agent(options);
    EXPECT_TRUE(agent.waitForLog(testCase.expected, 20s, 0, testCase.prefix)) << testCase.expected;
    EXPECT_TRUE(agent.waitForLog("Update process list", 20s));
    for (const auto& line : agent.lines()) {
      EXPECT_EQ(line.find("unknown setting \\\""), std::string::npos) << line;
      EXPECT_EQ(line.find("\\ufeff"), std::string::npos) << line;
    }
  }
  std::filesystem::remove_all(directory);
}

// A candidate's service in the candidate's environment and per-user file, and the
// administrator's in a root-owned /etc/proctor-agent/agent.conf: the agent, running as an
// unprivileged user, asks the administrator's service only, and says what it ignored. The
// system file is bound over /etc/proctor-agent in a private mount namespace.
TEST_F(SettingsFaultTest, ARootOwnedSystemFileWinsOverTheCandidatesEnvironmentAndHome) {
  if (geteuid() != 0 || std::system("unshare --mount true 2>/dev/null") != 0) {
    GTEST_SKIP() << "needs root and a private mount namespace";
  }
  constexpr uid_t kCandidate = 65534;
  LocalPolicyService candidatesService;
  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() / ("proctor-system-" + std::to_string(getpid()));
  std::filesystem::create_directories(directory / "etc");
  chmod(directory.c_str(), 0755);
  chmod((directory / "etc").c_str(), 0755);
  std::filesystem::copy_file(m_service.caFile(), directory / "etc/ca.pem");
  chmod((directory / "etc/ca.pem").c_str(), 0644);
  const Settings settings = m_service.settings();
  writeTextFile(directory / "etc/agent.conf",
                "policyServiceBaseUrl = " + m_service.baseUrl() + "\nidentityProviderBaseUrl = " +
                    m_service.baseUrl() + "\ntokenPath = " + m_service.tokenPath() +
                    "\nclientSecret = " + m_service.clientSecret() +
                    "\napiKey = " + m_service.apiKey() + "\ncaFile = /etc/proctor-agent/ca.pem\n");
  const std::string home = directory / "home";
  const std::string userFile =
      writeTextFile(directory / "home/.config/proctor-agent/agent.conf",
                    "policyServiceBaseUrl = " + candidatesService.baseUrl() + "\n", 0600);
  for (const auto& path :
       {directory / "home", directory / "home/.config", directory / "home/.config/proctor-agent",
        std::filesystem::path(userFile)}) {
    ASSERT_EQ(chown(path.c_str(), kCandidate, kCandidate), 0);
  }
  // Only a mount point: nothing is put into the machine's /etc/proctor-agent.
  const bool madeMountPoint = std::filesystem::create_directory("/etc/proctor-agent");

  AgentProcess::Options options;
  options.environment = testing::agentEnvironment(candidatesService);
  options.environment.push_back("HOME=" + home);
  options.environment.push_back("XDG_CONFIG_HOME=" + home + "/.config");
  options.command = {"/usr/bin/unshare",
                     "--mount",
                     "--propagation",
                     "private",
                     "/bin/sh",
                     "-c",
                     "mount --bind \"$1\" /etc/proctor-agent && exec setpriv --reuid=" +
                         std::to_string(kCandidate) + " --regid=" + std::to_string(kCandidate) +
                         " --clear-groups -- \"$0\"",
                     testing::agentBinaryPath(),
                     directory / "etc"};
  {
    AgentProcess agent(options);
    const auto ignored = agent.waitForLog(
        "Settings come from /etc/proctor-agent/agent.conf alone, which the signed-in user cannot "
        "change; ignored: ",
        20s, 0, /*prefix=*/true);
    ASSERT_TRUE(ignored) << agent.standardError();
    const auto parsed = testing::parseAgentLine(agent.lines()[*ignored]);
    ASSERT_TRUE(parsed);
    const std::string line = parsed->text;
    for (const char* variable :
         {"PROCTOR_POLICY_SERVICE_URL", "PROCTOR_API_KEY", "PROCTOR_CA_FILE"}) {
      EXPECT_NE(line.find(variable), std::string::npos) << line;
    }
    EXPECT_NE(line.find(userFile), std::string::npos) << line;
    EXPECT_TRUE(agent.waitForLog("Value=", 20s, 0, /*prefix=*/true));
    EXPECT_FALSE(m_service.requests().empty());
    EXPECT_TRUE(candidatesService.requests().empty());
  }
  if (madeMountPoint) {
    std::filesystem::remove("/etc/proctor-agent");
  }
  std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace proctor

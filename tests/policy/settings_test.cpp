// Loading the policy client's settings from the configuration file and the environment.
#include "policy/settings.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>

namespace proctor {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr std::string_view kSecret = "0b6c5f5e-1d51-4a5c-9d52-6e0c8b1f2a3d";
constexpr std::string_view kApiKey = "7f3e2d1c-0b9a-4877-a665-544332211000";

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = std::filesystem::temp_directory_path() / "proctor-settings-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    m_directory = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(m_directory); }

  std::string writeFile(const std::string& relative, const std::string& text, mode_t mode = 0600) {
    const std::filesystem::path path = m_directory / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
    return path;
  }

  Settings load() {
    SettingsSources sources;
    sources.environment = [this](const std::string& name) -> std::optional<std::string> {
      const auto found = m_environment.find(name);
      return found == m_environment.end() ? std::nullopt
                                          : std::optional<std::string>(found->second);
    };
    sources.systemConfigFile = m_directory / "etc/agent.conf";
    return loadSettings(sources);
  }

  static std::vector<std::string> texts(const Settings& settings, LogLevel level) {
    std::vector<std::string> texts;
    for (const auto& problem : settings.problems) {
      if (problem.level == level) {
        texts.push_back(problem.text);
      }
    }
    return texts;
  }

  // A file that sets every required setting.
  std::string completeFile() const {
    return "# proctor agent\n"
           "\n"
           "policyServiceBaseUrl = https://policy.example.com\n"
           "  identityProviderBaseUrl=https://id.example.com  \n"
           "clientSecret = " +
           std::string(kSecret) +
           "\n"
           "apiKey = " +
           std::string(kApiKey) + "\n";
  }

  std::filesystem::path m_directory;
  std::map<std::string, std::string> m_environment;
};

TEST_F(SettingsTest, ReadsTheFileNamedByTheEnvironmentWithCommentsAndSpaces) {
  m_environment["PROCTOR_AGENT_CONFIG"] =
      writeFile("custom.conf", completeFile() +
                                   "tokenPath = /token\r\n"
                                   "clientId = agent-7\n"
                                   "userAgent = Agent/1.0\n"
                                   "caFile = " +
                                   writeFile("ca.pem", "x") + "\n");
  const Settings settings = load();
  EXPECT_THAT(settings.problems, IsEmpty());
  EXPECT_EQ(settings.policyServiceBaseUrl, "https://policy.example.com");
  EXPECT_EQ(settings.identityProviderBaseUrl, "https://id.example.com");
  EXPECT_EQ(settings.clientSecret, kSecret);
  EXPECT_EQ(settings.apiKey, kApiKey);
  EXPECT_EQ(settings.tokenPath, "/token");
  EXPECT_EQ(settings.clientId, "agent-7");
  EXPECT_EQ(settings.userAgent, "Agent/1.0");
  EXPECT_EQ(settings.caFile, m_directory / "ca.pem");
}

TEST_F(SettingsTest, EnvironmentOverridesTheFileAndDefaultsFillTheRest) {
  m_environment["PROCTOR_AGENT_CONFIG"] = writeFile("agent.conf", completeFile());
  m_environment["PROCTOR_POLICY_SERVICE_URL"] = "https://other.example.com";
  m_environment["PROCTOR_API_KEY"] = "from-environment";
  m_environment["PROCTOR_CLIENT_SECRET"] = "";  // empty counts as unset: the file's value holds
  const Settings settings = load();
  EXPECT_THAT(settings.problems, IsEmpty());
  EXPECT_EQ(settings.policyServiceBaseUrl, "https://other.example.com");
  EXPECT_EQ(settings.apiKey, "from-environment");
  EXPECT_EQ(settings.clientSecret, kSecret);
  EXPECT_EQ(settings.tokenPath, "/auth/realms/kelvora/protocol/openid-connect/token");
  EXPECT_EQ(settings.clientId, "proctoring");
  EXPECT_EQ(settings.userAgent, "Quorvex");
  EXPECT_EQ(settings.caFile, std::nullopt);
}

TEST_F(SettingsTest, EnvironmentAloneIsEnough) {
  m_environment = {{"PROCTOR_POLICY_SERVICE_URL", "https://p.example.com"},
                   {"PROCTOR_IDENTITY_PROVIDER_URL", "https://i.example.com"},
                   {"PROCTOR_TOKEN_PATH", "/t"},
                   {"PROCTOR_CLIENT_ID", "c"},
                   {"PROCTOR_CLIENT_SECRET", "s"},
                   {"PROCTOR_API_KEY", "k"},
                   {"PROCTOR_USER_AGENT", "u"},
                   {"HOME", m_directory / "nobody"}};
  const Settings settings = load();
  EXPECT_THAT(settings.problems, IsEmpty());
  EXPECT_EQ(settings.identityProviderBaseUrl, "https://i.example.com");
  EXPECT_EQ(settings.tokenPath, "/t");
  EXPECT_EQ(settings.clientId, "c");
  EXPECT_EQ(settings.userAgent, "u");
}

TEST_F(SettingsTest, EachMissingRequiredSettingIsOneErrorNamingIt) {
  m_environment["HOME"] = m_directory / "nobody";
  const Settings settings = load();
  EXPECT_THAT(texts(settings, LogLevel::error),
              ElementsAre("Setting policyServiceBaseUrl is missing",
                          "Setting identityProviderBaseUrl is missing",
                          "Setting clientSecret is missing", "Setting apiKey is missing"));
  EXPECT_THAT(texts(settings, LogLevel::warn), IsEmpty());
  EXPECT_EQ(settings.policyServiceBaseUrl, std::nullopt);
  EXPECT_EQ(settings.clientSecret, std::nullopt);
}

TEST_F(SettingsTest, EmptyValueInTheFileCountsAsMissing) {
  m_environment["PROCTOR_AGENT_CONFIG"] = writeFile("agent.conf", completeFile() + "apiKey =\n");
  const Settings settings = load();
  EXPECT_THAT(texts(settings, LogLevel::error), ElementsAre("Setting apiKey is missing"));
  EXPECT_EQ(settings.apiKey, std::nullopt);
}

struct UrlCase {
  std::string_view url;
  bool accepted;
};

constexpr UrlCase kUrlCases[] = {
    {"https://policy.example.com", true},
    {"HTTPS://Policy.Example.com:8443/base", true},
    {"https://10.1.2.3", true},
    {"http://127.0.0.1:8080", true},
    {"http://127.255.0.9", true},
    {"http://localhost", true},
    {"http://LocalHost:9000", true},
    {"http://[::1]:9000", true},
    {"http://policy.example.com", false},
    {"http://10.0.0.1", false},
    {"http://128.0.0.1", false},
    {"http://127.0.0.1.example.com", false},
    {"http://localhost.example.com", false},
    {"http://127.0.0.1@example.com", false},
    {"http://127.1", false},
    {"http://127.0.0.256", false},
    {"http://[::2]", false},
    {"http://localhost:port", false},
    {"ftp://policy.example.com", false},
    {"policy.example.com", false},
    {"https://", false},
    {"https:///path", false},
    {"https://exa mple.com", false},
    {"https://example.com\\@evil", false},
};

TEST_F(SettingsTest, BaseUrlsMustBeHttpsExceptOnLoopback) {
  for (const auto& testCase : kUrlCases) {
    SCOPED_TRACE(testCase.url);
    m_environment = {{"PROCTOR_POLICY_SERVICE_URL", std::string(testCase.url)},
                     {"PROCTOR_IDENTITY_PROVIDER_URL", std::string(testCase.url)},
                     {"PROCTOR_CLIENT_SECRET", "s"},
                     {"PROCTOR_API_KEY", "k"},
                     {"HOME", m_directory / "nobody"}};
    const Settings settings = load();
    if (testCase.accepted) {
      EXPECT_THAT(settings.problems, IsEmpty());
      EXPECT_EQ(settings.policyServiceBaseUrl, testCase.url);
      EXPECT_EQ(settings.identityProviderBaseUrl, testCase.url);
    } else {
      const std::string suffix = " must be an https URL (plain http only for a loopback host)";
      EXPECT_THAT(texts(settings, LogLevel::error),
                  ElementsAre("Setting policyServiceBaseUrl" + suffix,
                              "Setting identityProviderBaseUrl" + suffix));
      EXPECT_EQ(settings.policyServiceBaseUrl, std::nullopt);
      EXPECT_EQ(settings.identityProviderBaseUrl, std::nullopt);
    }
  }
}

// The token path is appended to the identity provider's base URL: one that is no absolute path
// would move a plain-http request off the loopback host ("http://localhost" + ".evil.example").
TEST_F(SettingsTest, ATokenPathThatIsNoAbsolutePathIsAnErrorAndTheDefaultServes) {
  for (const std::string_view tokenPath : {".evil.example/token", "@evil.example/token", "token"}) {
    SCOPED_TRACE(tokenPath);
    m_environment = {{"PROCTOR_AGENT_CONFIG", writeFile("agent.conf", completeFile())},
                     {"PROCTOR_IDENTITY_PROVIDER_URL", "http://localhost"},
                     {"PROCTOR_TOKEN_PATH", std::string(tokenPath)}};
    const Settings settings = load();
    EXPECT_THAT(texts(settings, LogLevel::error),
                ElementsAre("Setting tokenPath must start with /"));
    EXPECT_EQ(settings.tokenPath, "/auth/realms/kelvora/protocol/openid-connect/token");
  }
}

TEST_F(SettingsTest, HeaderValuesWithControlCharactersAreReportedAndDropped) {
  m_environment["PROCTOR_AGENT_CONFIG"] = writeFile("agent.conf", completeFile());
  m_environment["PROCTOR_CLIENT_ID"] = "proctoring\tx";
  m_environment["PROCTOR_API_KEY"] = std::string(kApiKey) + "\r\nX-Injected: 1";
  m_environment["PROCTOR_USER_AGENT"] = "Quorvex\x7f";
  const Settings settings = load();
  EXPECT_THAT(texts(settings, LogLevel::error),
              ElementsAre("Setting clientId holds a control character",
                          "Setting apiKey holds a control character",
                          "Setting userAgent holds a control character"));
  EXPECT_EQ(settings.clientId, std::nullopt);
  EXPECT_EQ(settings.apiKey, std::nullopt);
  EXPECT_EQ(settings.userAgent, std::nullopt);
  for (const auto& problem : settings.problems) {
    EXPECT_THAT(problem.text, Not(HasSubstr(std::string(kApiKey))));
  }
}

TEST_F(SettingsTest, WarnsOnceWhenOthersCanReadAFileHoldingSecrets) {
  struct Case {
    std::string text;
    mode_t mode;
    bool warns;
  };
  const Case cases[] = {
      {completeFile(), 0644, true},
      {completeFile(), 0640, true},
      {completeFile(), 0600, false},
      {"clientSecret = s\n", 0604, true},
      {"apiKey = k\n", 0604, true},
      {"policyServiceBaseUrl = https://p.example.com\n", 0644, false},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.text + " mode " + std::to_string(testCase.mode));
    m_environment = {
        {"PROCTOR_AGENT_CONFIG", writeFile("agent.conf", testCase.text, testCase.mode)}};
    const Settings settings = load();
    const auto warnings = texts(settings, LogLevel::warn);
    if (testCase.warns) {
      EXPECT_THAT(warnings,
                  ElementsAre("Configuration file " + (m_directory / "agent.conf").string() +
                              " holds secrets and other users may read it"));
    } else {
      EXPECT_THAT(warnings, IsEmpty());
    }
    for (const auto& problem : settings.problems) {
      EXPECT_THAT(problem.text, Not(HasSubstr(std::string(kSecret))));
    }
  }
}

TEST_F(SettingsTest, FindsTheUserFileThenTheSystemFile) {
  const std::string system = writeFile("etc/agent.conf", "clientId = from-system\n");
  m_environment["HOME"] = m_directory / "home";
  EXPECT_EQ(load().clientId, "from-system");

  writeFile("home/.config/proctor-agent/agent.conf", "clientId = from-home\n");
  EXPECT_EQ(load().clientId, "from-home");

  writeFile("xdg/proctor-agent/agent.conf", "clientId = from-xdg\n");
  m_environment["XDG_CONFIG_HOME"] = m_directory / "xdg";
  EXPECT_EQ(load().clientId, "from-xdg");

  // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules say.
  m_environment["XDG_CONFIG_HOME"] = "xdg";
  EXPECT_EQ(load().clientId, "from-home");

  m_environment["PROCTOR_AGENT_CONFIG"] = system;
  EXPECT_EQ(load().clientId, "from-system");
}

TEST_F(SettingsTest, ANamedFileThatCannotBeReadIsAnError) {
  const std::string missing = m_directory / "missing.conf";
  m_environment = {{"PROCTOR_AGENT_CONFIG", missing},
                   {"PROCTOR_POLICY_SERVICE_URL", "https://p.example.com"},
                   {"PROCTOR_IDENTITY_PROVIDER_URL", "https://i.example.com"},
                   {"PROCTOR_CLIENT_SECRET", "s"},
                   {"PROCTOR_API_KEY", "k"}};
  EXPECT_THAT(load().problems,
              ElementsAre(SettingsProblem{LogLevel::error,
                                          "Configuration file " + missing + " cannot be read"}));
  m_environment["PROCTOR_AGENT_CONFIG"] = m_directory;  // a directory
  EXPECT_THAT(texts(load(), LogLevel::error), ElementsAre(HasSubstr("cannot be read")));
}

TEST_F(SettingsTest, UnknownAndMalformedLinesAreSkippedWithoutQuotingThem) {
  m_environment["PROCTOR_AGENT_CONFIG"] =
      writeFile("agent.conf", completeFile() +
                                  "clientsecret = typo-secret-value\n"
                                  "just-a-secret-value\n"
                                  "userAgent = Kept\n");
  const Settings settings = load();
  const std::string path = m_directory / "agent.conf";
  EXPECT_THAT(texts(settings, LogLevel::warn),
              ElementsAre("Ignoring line 7 of configuration file " + path +
                              ": not a known setting as key = value",
                          "Ignoring line 8 of configuration file " + path +
                              ": not a known setting as key = value"));
  EXPECT_THAT(texts(settings, LogLevel::error), IsEmpty());
  EXPECT_EQ(settings.userAgent, "Kept");
}

TEST_F(SettingsTest, AnUnreadableCaFileIsAnErrorAndUnused) {
  m_environment["PROCTOR_AGENT_CONFIG"] = writeFile("agent.conf", completeFile());
  m_environment["PROCTOR_CA_FILE"] = m_directory / "no-such-ca.pem";
  const Settings settings = load();
  EXPECT_THAT(texts(settings, LogLevel::error),
              ElementsAre("Setting caFile names a file that cannot be read"));
  EXPECT_EQ(settings.caFile, std::nullopt);
}

}  // namespace
}  // namespace proctor

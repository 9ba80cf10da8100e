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
    sources.bundleConfigFile = m_bundleConfigFile;
    sources.userId = m_userId;
    Settings settings = loadSettings(sources);
    // Said of every run without a protected system file; the tests of the sources check it.
    m_changeablePlaces.clear();
    std::erase_if(settings.problems, [this](const SettingsProblem& problem) {
      if (!problem.text.starts_with(kChangeablePlaces)) {
        return false;
      }
      EXPECT_EQ(problem.level, LogLevel::warn);
      m_changeablePlaces.push_back(problem.text.substr(kChangeablePlaces.size()));
      return true;
    });
    return settings;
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

  static constexpr std::string_view kChangeablePlaces =
      "Settings come from places the signed-in user can change: ";

  std::filesystem::path m_directory;
  std::map<std::string, std::string> m_environment;
  uid_t m_userId = geteuid();
  std::string m_bundleConfigFile;
  // The list of the warn line about places the user can change, one per load that said it.
  std::vector<std::string> m_changeablePlaces;
};

TEST_F(SettingsTest, ReadsTheFileNamedByTheEnvironmentWithCommentsQuotesAndSpaces) {
  m_environment["PROCTOR_AGENT_CONFIG"] =
      writeFile("custom.conf", completeFile() +
                                   "tokenPath = /token\r\n"
                                   "clientId = \"agent-7\"  # quoted\n"
                                   "userAgent = 'Agent/1.0 #2'\n"
                                   "caFile = " +
                                   writeFile("ca.pem", "x") + "\t# the private CA\n");
  const Settings settings = load();
  EXPECT_THAT(settings.problems, IsEmpty());
  EXPECT_EQ(settings.policyServiceBaseUrl, "https://policy.example.com");
  EXPECT_EQ(settings.identityProviderBaseUrl, "https://id.example.com");
  EXPECT_EQ(settings.clientSecret, kSecret);
  EXPECT_EQ(settings.apiKey, kApiKey);
  EXPECT_EQ(settings.tokenPath, "/token");
  EXPECT_EQ(settings.clientId, "agent-7");
  EXPECT_EQ(settings.userAgent, "Agent/1.0 #2");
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
                   {"PROCTOR_CLIENT_SECRET", std::string(kSecret)},
                   {"PROCTOR_API_KEY", std::string(kApiKey)},
                   {"PROCTOR_USER_AGENT", "u"},
                   {"HOME", m_directory / "nobody"}};
  const Settings settings = load();
  EXPECT_THAT(
      settings.problems,
      ElementsAre(SettingsProblem{
          LogLevel::info, "No configuration file (PROCTOR_AGENT_CONFIG is unset; looked for " +
                              (m_directory / "nobody/.config/proctor-agent/agent.conf").string() +
                              " and " + (m_directory / "etc/agent.conf").string() +
                              "): the settings come from the environment only"}));
  EXPECT_EQ(settings.identityProviderBaseUrl, "https://i.example.com");
  EXPECT_EQ(settings.tokenPath, "/t");
  EXPECT_EQ(settings.clientId, "c");
  EXPECT_EQ(settings.userAgent, "u");
}

struct UrlCase {
  std::string_view url;
  bool accepted;
  // How a refusal quotes it, when not as it is: user information is never shown.
  std::string_view shown = {};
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
    {"http://127.0.0.1@example.com", false, "http://***@example.com"},
    {"http://admin:Hunter2Pass@policy.example.com", false, "http://admin:***@policy.example.com"},
    {"http://[::ffff:127.0.0.1]:8080", true},
    {"http://[::ffff:10.0.0.1]", false},
    {"http://127.1", false},
    {"http://127.0.0.256", false},
    {"http://[::2]", false},
    {"http://localhost:port", false},
    {"ftp://policy.example.com", false},
    {"policy.example.com", false},
    {"https://", false},
    {"https:///path", false},
    {"https://exa mple.com", false},
    {"https://example.com\\@evil", false, "https://***@evil"},
};

TEST_F(SettingsTest, BaseUrlsMustBeHttpsExceptOnLoopback) {
  for (const auto& testCase : kUrlCases) {
    SCOPED_TRACE(testCase.url);
    m_environment = {{"PROCTOR_POLICY_SERVICE_URL", std::string(testCase.url)},
                     {"PROCTOR_IDENTITY_PROVIDER_URL", std::string(testCase.url)},
                     {"PROCTOR_CLIENT_SECRET", std::string(kSecret)},
                     {"PROCTOR_API_KEY", std::string(kApiKey)},
                     {"HOME", m_directory / "nobody"}};
    const Settings settings = load();
    if (testCase.accepted) {
      EXPECT_THAT(texts(settings, LogLevel::error), IsEmpty());
      EXPECT_EQ(settings.policyServiceBaseUrl, testCase.url);
      EXPECT_EQ(settings.identityProviderBaseUrl, testCase.url);
    } else {
      const std::string suffix =
          " must be an https URL (plain http only for a loopback host), not \"" +
          std::string(testCase.shown.empty() ? testCase.url : testCase.shown) + "\"";
      EXPECT_THAT(
          texts(settings, LogLevel::error),
          ElementsAre("Setting policyServiceBaseUrl (PROCTOR_POLICY_SERVICE_URL)" + suffix,
                      "Setting identityProviderBaseUrl (PROCTOR_IDENTITY_PROVIDER_URL)" + suffix));
      EXPECT_EQ(settings.policyServiceBaseUrl, std::nullopt);
      EXPECT_EQ(settings.identityProviderBaseUrl, std::nullopt);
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

// Each mistake an administrator may make, with the one message that must tell what to fix:
// where the value came from, the setting, and what is wrong with it. {dir} is the test's
// directory, {file} the configuration file: completeFile() and then `lines`, from line 7 on.
struct MistakeCase {
  std::string name;
  std::string lines;
  std::map<std::string, std::string> environment;
  std::vector<SettingsProblem> problems;
};

const std::string kDefaultTokenPath = "/auth/realms/kelvora/protocol/openid-connect/token";

const MistakeCase kMistakes[] = {
    {"a required setting missing from the file and the environment",
     "apiKey =\n",
     {},
     {{LogLevel::error, "Setting apiKey is missing: not in {file} nor in PROCTOR_API_KEY"}}},
    {"no file found, nothing in the environment",
     "",
     {{"PROCTOR_AGENT_CONFIG", ""}, {"HOME", "{dir}/nobody"}},
     {{LogLevel::info,
       "No configuration file (PROCTOR_AGENT_CONFIG is unset; looked for "
       "{dir}/nobody/.config/proctor-agent/agent.conf and {dir}/etc/agent.conf): the settings "
       "come from the environment only"},
      {LogLevel::error,
       "Setting policyServiceBaseUrl is missing: no configuration file, and "
       "PROCTOR_POLICY_SERVICE_URL is unset"},
      {LogLevel::error,
       "Setting identityProviderBaseUrl is missing: no configuration file, and "
       "PROCTOR_IDENTITY_PROVIDER_URL is unset"},
      {LogLevel::error,
       "Setting clientSecret is missing: no configuration file, and PROCTOR_CLIENT_SECRET is "
       "unset"},
      {LogLevel::error,
       "Setting apiKey is missing: no configuration file, and PROCTOR_API_KEY is unset"}}},
    {"/dev/null stands for no file",
     "",
     {{"PROCTOR_AGENT_CONFIG", "/dev/null"},
      {"PROCTOR_POLICY_SERVICE_URL", "https://p.example.com"},
      {"PROCTOR_IDENTITY_PROVIDER_URL", "https://i.example.com"},
      {"PROCTOR_CLIENT_SECRET", std::string(kSecret)},
      {"PROCTOR_API_KEY", std::string(kApiKey)}},
     {}},
    {"plain http to another host",
     "policyServiceBaseUrl = http://policy.example.com\n",
     {},
     {{LogLevel::error,
       "Setting policyServiceBaseUrl ({file} line 7) must be an https URL (plain http only for "
       "a loopback host), not \"http://policy.example.com\""}}},
    {"a URL quoted on one side only",
     "identityProviderBaseUrl = \"https://id.example.com\n",
     {},
     {{LogLevel::error,
       "Setting identityProviderBaseUrl ({file} line 7) must be an https URL (plain http only "
       "for a loopback host), not \"\"https://id.example.com\""}}},
    {"a trailing slash, from the file",
     "identityProviderBaseUrl = https://id.example.com/ # the identity provider\n",
     {},
     {{LogLevel::info,
       "Setting identityProviderBaseUrl ({file} line 7) ends with a slash, removed: using "
       "\"https://id.example.com\""}}},
    {"a trailing slash, from the environment",
     "",
     {{"PROCTOR_POLICY_SERVICE_URL", "https://policy.example.com/base//"}},
     {{LogLevel::info,
       "Setting policyServiceBaseUrl (PROCTOR_POLICY_SERVICE_URL) ends with a slash, removed: "
       "using \"https://policy.example.com/base\""}}},
    // Appended to the identity provider's base URL, a path that is not absolute would move a
    // plain-http request off the loopback host ("http://localhost" + ".evil.example").
    {"a token path that is not absolute",
     "",
     {{"PROCTOR_TOKEN_PATH", ".evil.example/token"}},
     {{LogLevel::error,
       "Setting tokenPath (PROCTOR_TOKEN_PATH) must start with /, not "
       "\".evil.example/token\"; using the default " +
           kDefaultTokenPath}}},
    {"a CA file that does not exist, with a comment after it",
     "caFile = {dir}/private-ca.pem # our CA\n",
     {},
     {{LogLevel::error,
       "Setting caFile ({file} line 7) names \"{dir}/private-ca.pem\", which cannot be read: No "
       "such file or directory"}}},
    {"a CA file that is a FIFO",
     "caFile = {dir}/fifo\n",
     {},
     {{LogLevel::error,
       "Setting caFile ({file} line 7) names \"{dir}/fifo\", which is not a regular file"}}},
    {"a header value with a line break",
     "",
     {{"PROCTOR_API_KEY", std::string(kApiKey) + "\r\nX-Injected: 1"},
      {"PROCTOR_USER_AGENT", "Quorvex\x7f"}},
     {{LogLevel::error,
       "Setting apiKey (PROCTOR_API_KEY) holds a control character and is not used"},
      {LogLevel::error,
       "Setting userAgent (PROCTOR_USER_AGENT) holds a control character and is not used"}}},
    {"an unknown key and a line without one",
     "clientsecret = typo-secret-value\njust-a-secret-value\n",
     {},
     {{LogLevel::warn,
       "Ignoring line 7 of configuration file {file}: unknown setting 'clientsecret'; settings "
       "are written key = value"},
      {LogLevel::warn, "Ignoring line 8 of configuration file {file}: not a key = value line"}}},
    // A colon for "=": the line's "=" is the base64 padding, and what stands before it is the
    // secret without its padding, which decodes to the same bytes.
    {"a secret written with a colon, or alone with its padding",
     "clientSecret: +7bHN8sY4qVyKw3sMmoRQw==\nclientSecret:+7bHN8sY4qVyKw3sMmoRQw==\n"
     "7bHN8sY4qVyKw3sMmoRQw==\n+7bHN8sY4qVyKw3sMmoRQw==\n",
     {},
     {{LogLevel::warn,
       "Ignoring line 7 of configuration file {file}: unknown setting 'clientSecret:'; settings "
       "are written key = value"},
      {LogLevel::warn,
       "Ignoring line 8 of configuration file {file}: unknown setting 'clientSecret:'; settings "
       "are written key = value"},
      {LogLevel::warn,
       "Ignoring line 9 of configuration file {file}: not a known setting; settings are written "
       "key = value"},
      {LogLevel::warn,
       "Ignoring line 10 of configuration file {file}: not a known setting; settings are "
       "written key = value"}}},
    {"secrets shorter than 8 characters",
     "apiKey = e\nclientSecret = 1234567\n",
     {},
     {{LogLevel::error, "Setting clientSecret is shorter than 8 characters and is not used"},
      {LogLevel::error, "Setting apiKey is shorter than 8 characters and is not used"}}},
    {"a password in a base URL",
     "policyServiceBaseUrl = https://admin:Hunter2Pass@service.example/\n"
     "identityProviderBaseUrl = https://admin:pw@id.example\n",
     {},
     {{LogLevel::info,
       "Setting policyServiceBaseUrl ({file} line 7) ends with a slash, removed: using "
       "\"https://admin:***@service.example\""},
      {LogLevel::error,
       "Setting identityProviderBaseUrl ({file} line 8) holds a password shorter than 8 "
       "characters and is not used"}}},
    {"a configuration file that is a FIFO",
     "",
     {{"PROCTOR_AGENT_CONFIG", "{dir}/fifo"},
      {"PROCTOR_POLICY_SERVICE_URL", "https://p.example.com"},
      {"PROCTOR_IDENTITY_PROVIDER_URL", "https://i.example.com"},
      {"PROCTOR_CLIENT_SECRET", std::string(kSecret)},
      {"PROCTOR_API_KEY", std::string(kApiKey)}},
     {{LogLevel::error, "Configuration file {dir}/fifo is not a regular file"}}},
    {"a configuration file that is a directory",
     "",
     {{"PROCTOR_AGENT_CONFIG", "{dir}"}, {"PROCTOR_CLIENT_SECRET", std::string(kSecret)}},
     {{LogLevel::error, "Configuration file {dir} is not a regular file"},
      {LogLevel::error,
       "Setting policyServiceBaseUrl is missing: no configuration file, and "
       "PROCTOR_POLICY_SERVICE_URL is unset"},
      {LogLevel::error,
       "Setting identityProviderBaseUrl is missing: no configuration file, and "
       "PROCTOR_IDENTITY_PROVIDER_URL is unset"},
      {LogLevel::error,
       "Setting apiKey is missing: no configuration file, and PROCTOR_API_KEY is unset"}}},
    {"a configuration file that does not exist",
     "",
     {{"PROCTOR_AGENT_CONFIG", "{dir}/missing.conf"},
      {"PROCTOR_POLICY_SERVICE_URL", "https://p.example.com"},
      {"PROCTOR_IDENTITY_PROVIDER_URL", "https://i.example.com"},
      {"PROCTOR_CLIENT_SECRET", std::string(kSecret)},
      {"PROCTOR_API_KEY", std::string(kApiKey)}},
     {{LogLevel::error,
       "Configuration file {dir}/missing.conf cannot be read: No such file or directory"}}},
};

std::string expand(std::string text, const std::string& directory, const std::string& file) {
  for (const auto& [placeholder, value] :
       {std::pair<std::string, std::string>{"{dir}", directory}, {"{file}", file}}) {
    for (auto at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
      text.replace(at, placeholder.size(), value);
    }
  }
  return text;
}

TEST_F(SettingsTest, EachMistakeGetsTheMessageThatSaysWhatToFix) {
  ASSERT_EQ(mkfifo((m_directory / "fifo").c_str(), 0600), 0);
  const std::string directory = m_directory;
  for (const auto& mistake : kMistakes) {
    SCOPED_TRACE(mistake.name);
    const std::string file =
        writeFile("agent.conf", completeFile() + expand(mistake.lines, directory, ""));
    m_environment = {{"PROCTOR_AGENT_CONFIG", file}};
    for (const auto& [name, value] : mistake.environment) {
      m_environment[name] = expand(value, directory, file);
    }
    std::vector<SettingsProblem> expected;
    for (const auto& problem : mistake.problems) {
      expected.push_back({problem.level, expand(problem.text, directory, file)});
    }
    const Settings settings = load();
    EXPECT_EQ(settings.problems, expected);
    for (const auto& problem : settings.problems) {
      EXPECT_THAT(problem.text, Not(HasSubstr(std::string(kApiKey))));
      EXPECT_THAT(problem.text, Not(HasSubstr(std::string(kSecret))));
    }
  }
}

// A blank or control character made the token URL invalid, so that no request was sent and
// nothing said why.
TEST_F(SettingsTest, ATokenPathWithABlankOrControlCharacterIsRefusedAndTheDefaultServes) {
  for (const char character : {' ', '\t', '\r', '\n', '\x7f'}) {
    SCOPED_TRACE(static_cast<int>(character));
    m_environment = {{"PROCTOR_AGENT_CONFIG", writeFile("agent.conf", completeFile())},
                     {"PROCTOR_TOKEN_PATH", std::string("/auth/") + character + "token"}};
    const Settings settings = load();
    EXPECT_THAT(settings.problems,
                ElementsAre(SettingsProblem{
                    LogLevel::error,
                    "Setting tokenPath (PROCTOR_TOKEN_PATH) holds a space or control character; "
                    "using the default " +
                        kDefaultTokenPath}));
    EXPECT_EQ(settings.tokenPath, kDefaultTokenPath);
  }
}

// The agent runs as the candidate, so the candidate can read every file it reads: a system-wide
// file (root's) is meant to be world-readable. Warnings are for what a mode can protect.
TEST_F(SettingsTest, WarnsWhereTheFileModeExposesSecretsOrLetsOthersChangeTheSettings) {
  constexpr uid_t kCandidate = 4242;
  const std::string readable =
      "holds the client secret or the API key and other users may read it: make it readable by "
      "you only (chmod 600)";
  const std::string writable =
      "may be changed by other users: make it writable by its owner only (chmod go-w)";
  const std::string foreign =
      "belongs to another user, who may change it: use a file of root's (mode 644) or your own "
      "(mode 600)";
  struct Case {
    uid_t owner;
    mode_t mode;
    std::string text;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {0, 0644, completeFile(), {}},
      {0, 0640, completeFile(), {}},
      {0, 0664, completeFile(), {writable}},
      {0, 0646, "userAgent = x\n", {writable}},
      {kCandidate, 0600, completeFile(), {}},
      {kCandidate, 0644, completeFile(), {readable}},
      {kCandidate, 0604, "apiKey = k\n", {readable}},
      {kCandidate, 0644, "policyServiceBaseUrl = https://p.example.com\n", {}},
      {kCandidate, 0666, completeFile(), {writable, readable}},
      {kCandidate + 1, 0600, "userAgent = x\n", {foreign}},
  };
  if (geteuid() != 0) {
    GTEST_SKIP() << "giving files to other owners needs root";
  }
  for (const auto& testCase : cases) {
    SCOPED_TRACE(::testing::Message() << testCase.text << " owner " << testCase.owner << " mode "
                                      << std::oct << testCase.mode);
    const std::string path = writeFile("agent.conf", testCase.text, testCase.mode);
    ASSERT_EQ(chown(path.c_str(), testCase.owner, 0), 0);
    m_environment = {{"PROCTOR_AGENT_CONFIG", path}};
    m_userId = kCandidate;
    std::vector<std::string> expected;
    for (const auto& warning : testCase.warnings) {
      expected.push_back("Configuration file " + path + " " + warning);
    }
    EXPECT_EQ(texts(load(), LogLevel::warn), expected);
  }
}

TEST_F(SettingsTest, AByteOrderMarkBeforeTheFirstSettingIsSkipped) {
  m_environment["PROCTOR_AGENT_CONFIG"] = writeFile("agent.conf", "\xEF\xBB\xBF" + completeFile());
  const Settings settings = load();
  EXPECT_THAT(settings.problems, IsEmpty());
  EXPECT_EQ(settings.policyServiceBaseUrl, "https://policy.example.com");
}

// The candidate controls their environment and home. A system file only root may change (the
// file and every directory above it) decides alone; anything less, or an agent running as root,
// and the settings come from where they came from before, with a warning.
TEST_F(SettingsTest, ASystemFileTheUserCannotChangeAloneSuppliesTheSettings) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "files of root's and of another user need root";
  }
  constexpr uid_t kCandidate = 4242;
  struct Case {
    std::string name;
    std::string systemFile;  // relative to the test's directory; empty: none
    std::string bundleFile;
    uid_t owner = 0;
    mode_t fileMode = 0644;
    mode_t directoryMode = 0755;
    uid_t agentUser = kCandidate;
    bool fromSystemFile = true;
  };
  const Case cases[] = {
      {"a root-owned file in a root-owned directory", "etc/agent.conf", ""},
      {"the bundle's own file", "", "bundle/etc/agent.conf"},
      {"both: the system file first", "etc/agent.conf", "bundle/etc/agent.conf"},
      {"a file others may write", "etc/agent.conf", "", 0, 0664, 0755, kCandidate, false},
      {"a directory others may write", "etc/agent.conf", "", 0, 0644, 0775, kCandidate, false},
      {"a file of the candidate's", "etc/agent.conf", "", kCandidate, 0644, 0755, kCandidate,
       false},
      {"an agent running as root", "etc/agent.conf", "", 0, 0644, 0755, 0, false},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    std::filesystem::remove_all(m_directory / "etc");
    std::filesystem::remove_all(m_directory / "bundle");
    chmod(m_directory.c_str(), 0755);
    const auto place = [&](const std::string& relative, const std::string& clientId) {
      const std::string path =
          writeFile(relative, completeFile() + "clientId = " + clientId + "\n", testCase.fileMode);
      ASSERT_EQ(chown(path.c_str(), testCase.owner, 0), 0);
      for (auto directory = std::filesystem::path(path).parent_path(); directory != m_directory;
           directory = directory.parent_path()) {
        chmod(directory.c_str(), testCase.directoryMode);
      }
    };
    m_bundleConfigFile.clear();
    if (!testCase.systemFile.empty()) {
      place(testCase.systemFile, "from-system");
    }
    if (!testCase.bundleFile.empty()) {
      place(testCase.bundleFile, "from-bundle");
      m_bundleConfigFile = m_directory / testCase.bundleFile;
    }
    const std::string userFile =
        writeFile("home/.config/proctor-agent/agent.conf", "clientId = from-home\n");
    m_userId = testCase.agentUser;
    m_environment = {{"HOME", m_directory / "home"},
                     {"PROCTOR_POLICY_SERVICE_URL", "http://127.0.0.1:9"},
                     {"PROCTOR_CLIENT_ID", "from-environment"}};
    Settings settings = load();
    const std::string systemFile =
        m_directory / (testCase.systemFile.empty() ? testCase.bundleFile : testCase.systemFile);
    if (testCase.fromSystemFile) {
      EXPECT_EQ(settings.clientId, testCase.systemFile.empty() ? "from-bundle" : "from-system");
      EXPECT_EQ(settings.policyServiceBaseUrl, "https://policy.example.com");
      EXPECT_THAT(settings.problems,
                  ElementsAre(SettingsProblem{
                      LogLevel::info, "Settings come from " + systemFile +
                                          " alone, which the signed-in user cannot change; "
                                          "ignored: PROCTOR_POLICY_SERVICE_URL, PROCTOR_CLIENT_ID "
                                          "and " +
                                          userFile}));
      EXPECT_THAT(m_changeablePlaces, IsEmpty());
      // PROCTOR_AGENT_CONFIG follows the same rule.
      m_environment["PROCTOR_AGENT_CONFIG"] = userFile;
      settings = load();
      EXPECT_EQ(settings.clientId, testCase.systemFile.empty() ? "from-bundle" : "from-system");
      ASSERT_EQ(settings.problems.size(), 1u);
      EXPECT_THAT(settings.problems.front().text,
                  HasSubstr("PROCTOR_CLIENT_ID, PROCTOR_AGENT_CONFIG and " + userFile));
    } else {
      EXPECT_EQ(settings.clientId, "from-environment");
      EXPECT_EQ(settings.policyServiceBaseUrl, "http://127.0.0.1:9");
      EXPECT_THAT(m_changeablePlaces,
                  ElementsAre(userFile + ", PROCTOR_POLICY_SERVICE_URL and PROCTOR_CLIENT_ID"));
    }
  }
}

}  // namespace
}  // namespace proctor

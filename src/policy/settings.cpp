#include "policy/settings.h"

#include <fcntl.h>

#include <algorithm>
#include <string_view>
#include <variant>

#include "base/regular_file.h"
#include "policy/service_urls.h"
#include "policy/settings_file.h"
#include "policy/settings_sources.h"

namespace proctor {

namespace {

// The HTTP client reads the CA file with the same bound: a bundle this size holds thousands of
// certificates.
constexpr std::size_t kMaxCaFileBytes = std::size_t{16} * 1024 * 1024;

// Secrets shorter than this cannot be masked in the log without garbling it, and guessing them
// is easy: a setting that short is refused.
constexpr std::size_t kMinSecretCharacters = 8;

std::size_t characterCount(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

bool hasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

std::string quoted(std::string_view value) {
  // Appended piece by piece: `"\"" + std::string(value)` inserts at the front, which GCC 12
  // at -O3 takes for an overlapping copy (-Wrestrict).
  std::string text;
  text.reserve(value.size() + 2);
  text += '"';
  text += value;
  text += '"';
  return text;
}

// A value and where it came from, for the problems that name it.
struct Found {
  std::string value;
  std::string origin;
};

// Adds the problems of one setting, naming it and where its value came from.
class SettingReport {
 public:
  SettingReport(const SettingKey& key, std::vector<SettingsProblem>& problems)
      : m_key(key), m_problems(problems) {}

  const SettingKey& key() const { return m_key; }
  void operator()(const Found& found,
                  const std::string& problem,
                  LogLevel level = LogLevel::error) const {
    m_problems.push_back(
        {level, "Setting " + std::string(m_key.key) + " (" + found.origin + ") " + problem});
  }
  void add(SettingsProblem problem) const { m_problems.push_back(std::move(problem)); }

 private:
  const SettingKey& m_key;
  std::vector<SettingsProblem>& m_problems;
};

// A check of a found value: the value to use, or none when it is refused (with the problem
// reported).
using Check = std::optional<std::string> (*)(const Found& found, const SettingReport& report);

std::optional<std::string> checkBaseUrl(const Found& found, const SettingReport& report) {
  // Paths are appended to it: a trailing slash would double theirs, and most servers then
  // answer 404.
  std::string url = found.value;
  const auto authorityStart = url.find("://");
  const std::size_t keep = authorityStart == std::string::npos ? 0 : authorityStart + 3;
  while (url.size() > keep && url.back() == '/') {
    url.pop_back();
  }
  if (!isAcceptableBaseUrl(url)) {
    report(found, "must be an https URL (plain http only for a loopback host), not " +
                      quoted(withoutPassword(found.value)));
    return std::nullopt;
  }
  for (const auto& password : passwordsOf(url)) {
    if (characterCount(password) < kMinSecretCharacters) {
      report(found, "holds a password shorter than " + std::to_string(kMinSecretCharacters) +
                        " characters and is not used");
      return std::nullopt;
    }
  }
  if (url != found.value) {
    report(found, "ends with a slash, removed: using " + quoted(withoutPassword(url)),
           LogLevel::info);
  }
  return url;
}

// It is appended to the identity provider's base URL: anything but an absolute path would
// change the URL's host, past the https rule above, and a blank or control character would make
// the URL invalid, so that no token request would be sent. A refused path leaves the default.
std::optional<std::string> checkTokenPath(const Found& found, const SettingReport& report) {
  const std::string usingDefault = "; using the default " + Settings().tokenPath;
  if (!found.value.starts_with('/')) {
    report(found, "must start with /, not " + quoted(found.value) + usingDefault);
    return std::nullopt;
  }
  if (found.value.find(' ') != std::string::npos || hasControlCharacter(found.value)) {
    report(found, "holds a space or control character" + usingDefault);
    return std::nullopt;
  }
  return found.value;
}

// These go into header lines as they are; a line break inside would add headers.
std::optional<std::string> checkHeaderValue(const Found& found, const SettingReport& report) {
  if (hasControlCharacter(found.value)) {
    report(found, "holds a control character and is not used");
    return std::nullopt;
  }
  return found.value;
}

std::optional<std::string> checkSecret(const Found& found, const SettingReport& report) {
  if (characterCount(found.value) < kMinSecretCharacters) {
    report.add({LogLevel::error, "Setting " + std::string(report.key().key) + " is shorter than " +
                                     std::to_string(kMinSecretCharacters) +
                                     " characters and is not used"});
    return std::nullopt;
  }
  return found.value;
}

std::optional<std::string> checkCaFile(const Found& found, const SettingReport& report) {
  if (const RegularFileRead read = readRegularFile(AT_FDCWD, found.value.c_str(), kMaxCaFileBytes);
      !read) {
    report(found, "names " + quoted(found.value) + ", which " + readProblem(read, kMaxCaFileBytes));
    return std::nullopt;
  }
  return found.value;
}

// One setting: whether it must be given, the checks its value passes in order, and its field. A
// setting that is not given keeps its field's default; a refused one leaves an optional field
// unset and a plain one at its default.
struct SettingRule {
  const SettingKey& key;
  bool required;
  std::vector<Check> checks;
  std::variant<std::optional<std::string> Settings::*, std::string Settings::*> field;
};

const std::vector<SettingRule>& settingRules() {
  static const std::vector<SettingRule> rules = {
      {kPolicyServiceBaseUrl, true, {checkBaseUrl}, &Settings::policyServiceBaseUrl},
      {kIdentityProviderBaseUrl, true, {checkBaseUrl}, &Settings::identityProviderBaseUrl},
      {kTokenPath, false, {checkTokenPath}, &Settings::tokenPath},
      {kClientId, false, {checkHeaderValue}, &Settings::clientId},
      {kClientSecret, true, {checkSecret}, &Settings::clientSecret},
      {kApiKey, true, {checkHeaderValue, checkSecret}, &Settings::apiKey},
      {kUserAgent, false, {checkHeaderValue}, &Settings::userAgent},
      {kCaFile, false, {checkCaFile}, &Settings::caFile},
  };
  return rules;
}

std::optional<Found> lookUp(const SettingKey& key, const ChosenSources& chosen) {
  const std::string variable(key.variable);
  if (auto value = chosen.environment(variable)) {
    return Found{std::move(*value), variable};
  }
  const auto found = chosen.file.values.find(key.key);
  if (found == chosen.file.values.end() || found->second.value.empty()) {
    return std::nullopt;
  }
  return Found{found->second.value,
               chosen.file.path + " line " + std::to_string(found->second.line)};
}

std::string whereMissing(const SettingKey& key, const ChosenSources& chosen) {
  const std::string& path = chosen.file.path;
  if (path.empty()) {
    return "no configuration file, and " + std::string(key.variable) + " is unset";
  }
  return chosen.fileDecidesAlone ? "not in " + path
                                 : "not in " + path + " nor in " + std::string(key.variable);
}

}  // namespace

Settings loadSettings(const SettingsSources& sources) {
  std::vector<SettingsProblem> problems;
  const ChosenSources chosen = chooseSources(sources, problems);
  Settings settings;
  for (const SettingRule& rule : settingRules()) {
    std::optional<Found> found = lookUp(rule.key, chosen);
    if (!found) {
      if (rule.required) {
        problems.push_back({LogLevel::error, "Setting " + std::string(rule.key.key) +
                                                 " is missing: " + whereMissing(rule.key, chosen)});
      }
      continue;
    }
    const SettingReport report(rule.key, problems);
    std::optional<std::string> value = std::move(found->value);
    for (const Check check : rule.checks) {
      value = check(Found{std::move(*value), found->origin}, report);
      if (!value) {
        break;
      }
    }
    if (const auto* optional = std::get_if<std::optional<std::string> Settings::*>(&rule.field)) {
      settings.** optional = std::move(value);
    } else if (value) {
      settings.*std::get<std::string Settings::*>(rule.field) = std::move(*value);
    }
  }
  settings.problems = std::move(problems);
  return settings;
}

std::vector<std::string> secretsOf(const Settings& settings) {
  std::vector<std::string> secrets;
  for (const auto& secret : {settings.clientSecret, settings.apiKey}) {
    if (secret) {
      secrets.push_back(*secret);
    }
  }
  for (const auto& url : {settings.policyServiceBaseUrl, settings.identityProviderBaseUrl}) {
    if (url) {
      for (auto& password : passwordsOf(*url)) {
        secrets.push_back(std::move(password));
      }
    }
  }
  return secrets;
}

Settings loadSettings() {
  return loadSettings(SettingsSources{
      .environment = [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
      },
      .bundleConfigFile = bundleConfigFile(),
  });
}

}  // namespace proctor

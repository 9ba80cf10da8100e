#include "policy/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "base/file_paths.h"
#include "base/loopback.h"
#include "base/regular_file.h"
#include "base/text.h"

namespace proctor {

namespace {

// A configuration file is a few lines; anything much larger is not one.
constexpr std::size_t kMaxConfigFileBytes = std::size_t{64} * 1024;
// The HTTP client reads the CA file with the same bound: a bundle this size holds thousands of
// certificates.
constexpr std::size_t kMaxCaFileBytes = std::size_t{16} * 1024 * 1024;

struct Origin {
  std::string_view key;
  std::string_view variable;
};

constexpr Origin kPolicyServiceBaseUrl{"policyServiceBaseUrl", "PROCTOR_POLICY_SERVICE_URL"};
constexpr Origin kIdentityProviderBaseUrl{"identityProviderBaseUrl",
                                          "PROCTOR_IDENTITY_PROVIDER_URL"};
constexpr Origin kTokenPath{"tokenPath", "PROCTOR_TOKEN_PATH"};
constexpr Origin kClientId{"clientId", "PROCTOR_CLIENT_ID"};
constexpr Origin kClientSecret{"clientSecret", "PROCTOR_CLIENT_SECRET"};
constexpr Origin kApiKey{"apiKey", "PROCTOR_API_KEY"};
constexpr Origin kUserAgent{"userAgent", "PROCTOR_USER_AGENT"};
constexpr Origin kCaFile{"caFile", "PROCTOR_CA_FILE"};

constexpr Origin kOrigins[] = {kPolicyServiceBaseUrl,
                               kIdentityProviderBaseUrl,
                               kTokenPath,
                               kClientId,
                               kClientSecret,
                               kApiKey,
                               kUserAgent,
                               kCaFile};

using Environment = std::function<std::optional<std::string>(const std::string&)>;

bool hasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// The host of an http URL's authority is loopback (base/loopback.h), with an optional port.
bool hasLoopbackHost(std::string_view authority) {
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host;
  std::string_view rest;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) {
      return false;
    }
    host = authority.substr(0, close + 1);
    rest = authority.substr(close + 1);
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  if (!isLoopbackHost(host)) {
    return false;
  }
  if (rest.empty()) {
    return true;
  }
  const std::string_view port = rest.substr(1);
  return rest.front() == ':' && !port.empty() &&
         std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// https to any host; http only to a loopback host, where nothing travels off the machine.
bool isAcceptableBaseUrl(std::string_view url) {
  if (std::any_of(url.begin(), url.end(), [](char c) {
        return static_cast<unsigned char>(c) <= ' ' || c == 0x7f || c == '\\';
      })) {
    return false;
  }
  const bool secure = startsWithIgnoringAsciiCase(url, "https://");
  if (!secure && !startsWithIgnoringAsciiCase(url, "http://")) {
    return false;
  }
  std::string_view rest = url.substr(secure ? 8 : 7);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) {
    return false;
  }
  return secure || hasLoopbackHost(authority);
}

// Where a configuration file cannot be read, the hint that says why when it is the mode.
std::string readProblem(const RegularFileRead& read, std::size_t limit) {
  std::string problem = read.describe(limit);
  if (read.problem == RegularFileRead::Problem::cannotOpen && read.error == EACCES) {
    problem +=
        " (the agent reads it as the candidate's user: a system-wide file must be readable by "
        "all users, mode 644)";
  }
  return problem;
}

bool isNullDevice(const RegularFileRead& read) {
  return read.problem == RegularFileRead::Problem::notRegular && S_ISCHR(read.status.st_mode) &&
         read.status.st_rdev == makedev(1, 3);
}

struct ConfigValue {
  std::string value;
  std::size_t line = 0;
};

struct ConfigFile {
  std::string path;
  std::map<std::string, ConfigValue, std::less<>> values;
};

// The value part of a `key = value` line: a blank followed by `#` starts a comment, and a
// value wholly in quotes loses them.
std::string_view valueOf(std::string_view text) {
  text = trimBlanks(text);
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'')) {
    const auto close = text.find(text.front(), 1);
    if (close != std::string_view::npos) {
      const std::string_view after = trimBlanks(text.substr(close + 1));
      if (after.empty() || after.front() == '#') {
        return text.substr(1, close - 1);
      }
    }
  }
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '#' && (text[i - 1] == ' ' || text[i - 1] == '\t')) {
      return trimBlanks(text.substr(0, i));
    }
  }
  return text;
}

// Why a line whose key is no setting is ignored. It never quotes the value, which may be a
// secret with a mistyped separator ("clientSecret: ..."): only what stands before the first
// blank, "=" or ":" (with that ":"), and only when it looks like a setting's name.
std::string unknownSettingProblem(std::string_view line) {
  constexpr std::size_t kMaxQuotedNameBytes = 40;
  const auto end = line.find_first_of(" \t=:");
  std::string_view name = line.substr(0, end);
  const bool looksLikeName = !name.empty() && name.size() <= kMaxQuotedNameBytes &&
                             ((name.front() >= 'A' && name.front() <= 'Z') ||
                              (name.front() >= 'a' && name.front() <= 'z')) &&
                             std::all_of(name.begin(), name.end(), [](char c) {
                               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                      (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
                             });
  if (!looksLikeName) {
    return "not a known setting; settings are written key = value";
  }
  if (line[end] == ':') {
    name = line.substr(0, end + 1);
  }
  return "unknown setting '" + std::string(name) + "'; settings are written key = value";
}

void parseConfigText(std::string_view text,
                     ConfigFile& file,
                     std::vector<SettingsProblem>& problems) {
  // Editors on some systems start a UTF-8 file with a byte-order mark.
  if (text.starts_with("\xEF\xBB\xBF")) {
    text.remove_prefix(3);
  }
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = trimBlanks(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++lineNumber;
    if (line.empty() || line.front() == '#') {
      continue;
    }
    const auto ignoring = [&](const std::string& why) {
      problems.push_back({LogLevel::warn, "Ignoring line " + std::to_string(lineNumber) +
                                              " of configuration file " + file.path + ": " + why});
    };
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) {
      // The line itself is not quoted: it may be a secret missing its key.
      ignoring("not a key = value line");
      continue;
    }
    const std::string_view key = trimBlanks(line.substr(0, equals));
    const bool known = std::any_of(std::begin(kOrigins), std::end(kOrigins),
                                   [&](const Origin& origin) { return origin.key == key; });
    if (!known) {
      ignoring(unknownSettingProblem(line));
      continue;
    }
    file.values.insert_or_assign(
        std::string(key), ConfigValue{std::string(valueOf(line.substr(equals + 1))), lineNumber});
  }
}

// Warns where the file's permissions let someone other than root and the agent's user steer
// the agent, or let other users read the secrets of a per-user file. A system-wide file is
// root's and readable by all: the agent reads it as the candidate, who may therefore read it.
void checkPermissions(const ConfigFile& file,
                      const struct stat& status,
                      uid_t userId,
                      std::vector<SettingsProblem>& problems) {
  const bool othersMayWrite = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (status.st_uid != 0 && status.st_uid != userId) {
    problems.push_back({LogLevel::warn, "Configuration file " + file.path +
                                            " belongs to another user, who may change it: use "
                                            "a file of root's (mode 644) or your own (mode 600)"});
  } else if (othersMayWrite) {
    problems.push_back({LogLevel::warn, "Configuration file " + file.path +
                                            " may be changed by other users: make it writable "
                                            "by its owner only (chmod go-w)"});
  }
  const bool perUser = status.st_uid != 0 && status.st_uid == userId;
  const bool holdsSecret =
      file.values.contains(kClientSecret.key) || file.values.contains(kApiKey.key);
  if (perUser && holdsSecret && (status.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    problems.push_back(
        {LogLevel::warn, "Configuration file " + file.path +
                             " holds the client secret or the API key and other users may read "
                             "it: make it readable by you only (chmod 600)"});
  }
}

// Reads the file at `path`; nothing when it cannot be used (with the problem added) or when it
// is /dev/null, which stands for no file.
std::optional<ConfigFile> readConfigFile(const std::string& path,
                                         uid_t userId,
                                         std::vector<SettingsProblem>& problems) {
  const RegularFileRead read = readRegularFile(AT_FDCWD, path.c_str(), kMaxConfigFileBytes);
  if (isNullDevice(read)) {
    return std::nullopt;
  }
  if (!read) {
    problems.push_back({LogLevel::error, "Configuration file " + path + " " +
                                             readProblem(read, kMaxConfigFileBytes)});
    return std::nullopt;
  }
  ConfigFile file;
  file.path = path;
  parseConfigText(read.contents, file, problems);
  checkPermissions(file, read.status, userId, problems);
  return file;
}

bool fileExists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

// Whether `status` is root's and only root may change it. A directory that others may write
// still counts when it is sticky: they cannot rename or remove what root owns in it.
bool onlyRootMayChange(const struct stat& status) {
  const bool othersMayWrite = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return status.st_uid == 0 &&
         (!othersMayWrite || (S_ISDIR(status.st_mode) && (status.st_mode & S_ISVTX) != 0));
}

// Whether the user `userId` can neither change the file at `path` nor put another in its place:
// the file and every directory above it, symbolic links resolved, are root's and writable by
// root only. Root can change anything, so for an agent running as root no file qualifies.
bool userCannotChange(const std::string& path, uid_t userId) {
  if (userId == 0) {
    return false;
  }
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) {
    return false;
  }
  std::string current = resolved;
  struct stat status {};
  if (::stat(current.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != 0 ||
      (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return false;
  }
  while (!current.empty()) {
    current = parentDirectory(current);
    if (::stat(current.empty() ? "/" : current.c_str(), &status) != 0 ||
        !onlyRootMayChange(status)) {
      return false;
    }
  }
  return true;
}

// The per-user configuration file's path, whether it exists or not; none without a home.
std::optional<std::string> userConfigFile(const Environment& environment) {
  std::optional<std::string> configHome = environment("XDG_CONFIG_HOME");
  if (!configHome || !configHome->starts_with('/')) {
    configHome.reset();
    if (auto home = environment("HOME")) {
      configHome = *home + "/.config";
    }
  }
  if (!configHome) {
    return std::nullopt;
  }
  return *configHome + "/proctor-agent/agent.conf";
}

// The configuration file to read when no system file is protected from the user, or nothing,
// with the info line that says where none was found.
std::optional<std::string> locateConfigFile(const Environment& environment,
                                            const std::string& systemConfigFile,
                                            std::vector<SettingsProblem>& problems) {
  if (auto named = environment("PROCTOR_AGENT_CONFIG")) {
    return named;
  }
  std::string lookedAt;
  if (auto userFile = userConfigFile(environment)) {
    if (fileExists(*userFile)) {
      return userFile;
    }
    lookedAt = *userFile + " and ";
  }
  if (fileExists(systemConfigFile)) {
    return systemConfigFile;
  }
  lookedAt += systemConfigFile;
  problems.push_back({LogLevel::info,
                      "No configuration file (PROCTOR_AGENT_CONFIG is unset; "
                      "looked for " +
                          lookedAt + "): the settings come from the environment only"});
  return std::nullopt;
}

// The list of a settings line: "a, b and c".
std::string listed(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      text += i + 1 == items.size() ? " and " : ", ";
    }
    text += items[i];
  }
  return text;
}

// Secrets shorter than this cannot be masked in the log without garbling it, and guessing them
// is easy: a setting that short is refused.
constexpr std::size_t kMinSecretCharacters = 8;

std::size_t characterCount(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// The user information of a URL: what stands between "://" and the "@" of its authority.
struct UserInformation {
  std::size_t start = 0;
  std::size_t end = 0;  // the "@"
  std::size_t passwordStart = std::string_view::npos;
};

std::optional<UserInformation> userInformationOf(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) {
    return std::nullopt;
  }
  const std::size_t start = scheme + 3;
  const std::string_view authority = url.substr(start, url.find_first_of("/?#", start) - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  UserInformation information{start, start + at};
  if (const auto colon = authority.substr(0, at).find(':'); colon != std::string_view::npos) {
    information.passwordStart = start + colon + 1;
  }
  return information;
}

// `url` as a log line may show it: a password in it becomes "***", and so does user
// information without a password, which is then often a token.
std::string withoutPassword(std::string_view url) {
  const auto information = userInformationOf(url);
  if (!information) {
    return std::string(url);
  }
  const std::size_t maskFrom = information->passwordStart != std::string_view::npos
                                   ? information->passwordStart
                                   : information->start;
  return std::string(url.substr(0, maskFrom)) + "***" + std::string(url.substr(information->end));
}

// The password (or the whole user information when there is no password) of `url`, as written
// and percent-decoded.
std::vector<std::string> passwordsOf(std::string_view url) {
  const auto information = userInformationOf(url);
  if (!information) {
    return {};
  }
  const std::size_t from = information->passwordStart != std::string_view::npos
                               ? information->passwordStart
                               : information->start;
  const std::string_view written = url.substr(from, information->end - from);
  std::string decoded;
  for (std::size_t i = 0; i < written.size(); ++i) {
    const auto high = i + 2 < written.size() ? hexDigitValue(written[i + 1]) : std::nullopt;
    const auto low = i + 2 < written.size() ? hexDigitValue(written[i + 2]) : std::nullopt;
    if (written[i] == '%' && high && low) {
      decoded.push_back(static_cast<char>(*high << 4 | *low));
      i += 2;
    } else {
      decoded.push_back(written[i]);
    }
  }
  std::vector<std::string> passwords = {std::string(written)};
  if (decoded != written) {
    passwords.push_back(std::move(decoded));
  }
  return passwords;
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

}  // namespace

Settings loadSettings(const SettingsSources& sources) {
  const Environment environment = [&](const std::string& name) -> std::optional<std::string> {
    auto value = sources.environment ? sources.environment(name) : std::nullopt;
    if (value && value->empty()) {
      return std::nullopt;
    }
    return value;
  };

  std::vector<SettingsProblem> problems;
  ConfigFile file;
  // The candidate controls their environment and home: a system file they cannot change
  // decides where the agent asks and whom it trusts, alone.
  std::optional<std::string> protectedFile;
  for (const std::string* candidate : {&sources.systemConfigFile, &sources.bundleConfigFile}) {
    if (!candidate->empty() && userCannotChange(*candidate, sources.userId)) {
      protectedFile = *candidate;
      break;
    }
  }
  // The settings' variables and PROCTOR_AGENT_CONFIG, where set.
  std::vector<std::string> variablesSet;
  for (const Origin& origin : kOrigins) {
    if (environment(std::string(origin.variable))) {
      variablesSet.emplace_back(origin.variable);
    }
  }
  if (environment("PROCTOR_AGENT_CONFIG")) {
    variablesSet.emplace_back("PROCTOR_AGENT_CONFIG");
  }
  Environment settingsEnvironment = environment;
  if (protectedFile) {
    std::vector<std::string> ignored = variablesSet;
    if (auto userFile = userConfigFile(environment); userFile && fileExists(*userFile)) {
      ignored.push_back(*userFile);
    }
    if (!ignored.empty()) {
      problems.push_back({LogLevel::info, "Settings come from " + *protectedFile +
                                              " alone, which the signed-in user cannot change; "
                                              "ignored: " +
                                              listed(ignored)});
    }
    settingsEnvironment = [](const std::string&) -> std::optional<std::string> {
      return std::nullopt;
    };
    if (auto read = readConfigFile(*protectedFile, sources.userId, problems)) {
      file = std::move(*read);
    }
  } else {
    if (auto path = locateConfigFile(environment, sources.systemConfigFile, problems)) {
      if (auto read = readConfigFile(*path, sources.userId, problems)) {
        file = std::move(*read);
      }
    }
    std::vector<std::string> changeable;
    if (!file.path.empty()) {
      changeable.push_back(file.path);
    }
    std::erase(variablesSet, "PROCTOR_AGENT_CONFIG");
    changeable.insert(changeable.end(), variablesSet.begin(), variablesSet.end());
    if (!changeable.empty()) {
      problems.insert(problems.begin(),
                      {LogLevel::warn, "Settings come from places the signed-in user can change: " +
                                           listed(changeable)});
    }
  }

  // A value and where it came from, for the problems that name it.
  struct Found {
    std::string value;
    std::string origin;
  };
  const auto lookUp = [&](const Origin& origin) -> std::optional<Found> {
    const std::string variable(origin.variable);
    if (auto value = settingsEnvironment(variable)) {
      return Found{std::move(*value), variable};
    }
    const auto found = file.values.find(origin.key);
    if (found == file.values.end() || found->second.value.empty()) {
      return std::nullopt;
    }
    return Found{found->second.value, file.path + " line " + std::to_string(found->second.line)};
  };
  const auto report = [&](const Origin& origin, const Found& found, const std::string& problem,
                          LogLevel level = LogLevel::error) {
    problems.push_back(
        {level, "Setting " + std::string(origin.key) + " (" + found.origin + ") " + problem});
  };
  const auto required = [&](const Origin& origin) -> std::optional<Found> {
    std::optional<Found> found = lookUp(origin);
    if (!found) {
      const std::string where =
          file.path.empty()
              ? "no configuration file, and " + std::string(origin.variable) + " is unset"
          : protectedFile ? "not in " + file.path
                          : "not in " + file.path + " nor in " + std::string(origin.variable);
      problems.push_back(
          {LogLevel::error, "Setting " + std::string(origin.key) + " is missing: " + where});
    }
    return found;
  };
  const auto value = [](std::optional<Found> found) -> std::optional<std::string> {
    return found ? std::optional<std::string>(std::move(found->value)) : std::nullopt;
  };
  const auto baseUrl = [&](const Origin& origin) -> std::optional<std::string> {
    std::optional<Found> found = required(origin);
    if (!found) {
      return std::nullopt;
    }
    // Paths are appended to it: a trailing slash would double theirs, and most servers then
    // answer 404.
    std::string url = found->value;
    const auto authorityStart = url.find("://");
    const std::size_t keep = authorityStart == std::string::npos ? 0 : authorityStart + 3;
    while (url.size() > keep && url.back() == '/') {
      url.pop_back();
    }
    if (!isAcceptableBaseUrl(url)) {
      report(origin, *found,
             "must be an https URL (plain http only for a loopback host), not " +
                 quoted(withoutPassword(found->value)));
      return std::nullopt;
    }
    for (const auto& password : passwordsOf(url)) {
      if (characterCount(password) < kMinSecretCharacters) {
        report(origin, *found,
               "holds a password shorter than " + std::to_string(kMinSecretCharacters) +
                   " characters and is not used");
        return std::nullopt;
      }
    }
    if (url != found->value) {
      report(origin, *found, "ends with a slash, removed: using " + quoted(withoutPassword(url)),
             LogLevel::info);
    }
    return url;
  };
  // These go into header lines as they are; a line break inside would add headers.
  const auto headerValue = [&](const Origin& origin,
                               std::optional<Found> found) -> std::optional<std::string> {
    if (found && hasControlCharacter(found->value)) {
      report(origin, *found, "holds a control character and is not used");
      return std::nullopt;
    }
    return value(std::move(found));
  };
  const auto secret = [&](const Origin& origin,
                          std::optional<std::string> text) -> std::optional<std::string> {
    if (text && characterCount(*text) < kMinSecretCharacters) {
      problems.push_back({LogLevel::error, "Setting " + std::string(origin.key) +
                                               " is shorter than " +
                                               std::to_string(kMinSecretCharacters) +
                                               " characters and is not used"});
      return std::nullopt;
    }
    return text;
  };

  Settings settings;
  settings.policyServiceBaseUrl = baseUrl(kPolicyServiceBaseUrl);
  settings.identityProviderBaseUrl = baseUrl(kIdentityProviderBaseUrl);
  if (auto tokenPath = lookUp(kTokenPath)) {
    const std::string usingDefault = "; using the default " + settings.tokenPath;
    // It is appended to the identity provider's base URL: anything but an absolute path would
    // change the URL's host, past the https rule above, and a blank or control character would
    // make the URL invalid, so that no token request would be sent.
    if (!tokenPath->value.starts_with('/')) {
      report(kTokenPath, *tokenPath,
             "must start with /, not " + quoted(tokenPath->value) + usingDefault);
    } else if (tokenPath->value.find(' ') != std::string::npos ||
               hasControlCharacter(tokenPath->value)) {
      report(kTokenPath, *tokenPath, "holds a space or control character" + usingDefault);
    } else {
      settings.tokenPath = std::move(tokenPath->value);
    }
  }
  if (auto clientId = lookUp(kClientId)) {
    settings.clientId = headerValue(kClientId, std::move(clientId));
  }
  settings.clientSecret = secret(kClientSecret, value(required(kClientSecret)));
  settings.apiKey = secret(kApiKey, headerValue(kApiKey, required(kApiKey)));
  if (auto userAgent = lookUp(kUserAgent)) {
    settings.userAgent = headerValue(kUserAgent, std::move(userAgent));
  }
  if (auto caFile = lookUp(kCaFile)) {
    if (const RegularFileRead read =
            readRegularFile(AT_FDCWD, caFile->value.c_str(), kMaxCaFileBytes);
        !read) {
      report(kCaFile, *caFile,
             "names " + quoted(caFile->value) + ", which " + readProblem(read, kMaxCaFileBytes));
    } else {
      settings.caFile = std::move(caFile->value);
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

std::string bundleConfigFile() {
  const auto directory = executableDirectory();
  return directory ? parentDirectory(*directory) + "/etc/agent.conf" : std::string();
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

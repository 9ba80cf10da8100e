#include "policy/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "base/text.h"

namespace proctor {

namespace {

// A configuration file is a few lines; anything much larger is not one.
constexpr std::size_t kMaxConfigFileBytes = std::size_t{64} * 1024;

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

std::string_view trim(std::string_view text) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty() && isSpace(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && isSpace(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

bool hasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// 127.0.0.0/8 written as four decimal parts.
bool isLoopbackIpv4(std::string_view host) {
  int parts = 0;
  int first = -1;
  while (!host.empty()) {
    const auto dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    if (part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    const int value = std::stoi(std::string(part));
    if (value > 255) {
      return false;
    }
    if (parts == 0) {
      first = value;
    }
    ++parts;
    if (dot == std::string_view::npos) {
      break;
    }
    host.remove_prefix(dot + 1);
    if (host.empty()) {
      return false;
    }
  }
  return parts == 4 && first == 127;
}

// The host of an http URL's authority is loopback: 127.0.0.0/8, [::1] or localhost.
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
    host = authority.substr(1, close - 1);
    rest = authority.substr(close + 1);
    if (host != "::1") {
      return false;
    }
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    if (!equalsIgnoringAsciiCase(host, "localhost") && !isLoopbackIpv4(host)) {
      return false;
    }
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

// A configuration file or CA file, opened for reading: without blocking (a FIFO would stop the
// agent before its first line), and usable only when it is a regular file after symbolic links.
class OpenedFile {
 public:
  explicit OpenedFile(const std::string& path)
      : m_descriptor(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)) {
    if (m_descriptor < 0) {
      const int error = errno;
      m_problem = std::string("cannot be read: ") + std::strerror(error);
      if (error == EACCES) {
        m_problem +=
            " (the agent reads it as the candidate's user: a system-wide file must be readable "
            "by all users, mode 644)";
      }
    } else if (::fstat(m_descriptor, &m_status) != 0) {
      m_problem = std::string("cannot be read: ") + std::strerror(errno);
    } else if (!S_ISREG(m_status.st_mode)) {
      m_problem = "is not a regular file";
    }
  }
  ~OpenedFile() {
    if (m_descriptor >= 0) {
      ::close(m_descriptor);
    }
  }
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;

  int descriptor() const { return m_descriptor; }
  const struct stat& status() const { return m_status; }
  // Why the file cannot be used; empty when it can.
  const std::string& problem() const { return m_problem; }
  bool isNullDevice() const {
    return m_descriptor >= 0 && S_ISCHR(m_status.st_mode) && m_status.st_rdev == makedev(1, 3);
  }

 private:
  int m_descriptor;
  struct stat m_status {};
  std::string m_problem;
};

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
  text = trim(text);
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'')) {
    const auto close = text.find(text.front(), 1);
    if (close != std::string_view::npos) {
      const std::string_view after = trim(text.substr(close + 1));
      if (after.empty() || after.front() == '#') {
        return text.substr(1, close - 1);
      }
    }
  }
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '#' && (text[i - 1] == ' ' || text[i - 1] == '\t')) {
      return trim(text.substr(0, i));
    }
  }
  return text;
}

void parseConfigText(std::string_view text,
                     ConfigFile& file,
                     std::vector<SettingsProblem>& problems) {
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = trim(text.substr(0, end));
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
    const std::string_view key = trim(line.substr(0, equals));
    const bool known = std::any_of(std::begin(kOrigins), std::end(kOrigins),
                                   [&](const Origin& origin) { return origin.key == key; });
    if (!known) {
      ignoring(hasControlCharacter(key) ? "not a known setting"
                                        : "unknown setting \"" + std::string(key) + "\"");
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
  const OpenedFile opened(path);
  if (opened.isNullDevice()) {
    return std::nullopt;
  }
  const auto fail = [&](const std::string& problem) {
    problems.push_back({LogLevel::error, "Configuration file " + path + " " + problem});
    return std::nullopt;
  };
  if (!opened.problem().empty()) {
    return fail(opened.problem());
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(opened.descriptor(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      return fail(std::string("cannot be read: ") + std::strerror(errno));
    }
    if (count == 0) {
      break;
    }
    if (text.size() + static_cast<std::size_t>(count) > kMaxConfigFileBytes) {
      return fail("is larger than 64 KiB");
    }
    text.append(buffer, static_cast<std::size_t>(count));
  }
  ConfigFile file;
  file.path = path;
  parseConfigText(text, file, problems);
  checkPermissions(file, opened.status(), userId, problems);
  return file;
}

bool fileExists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

// The configuration file to read, or nothing, with the info line that says where none was
// found.
std::optional<std::string> locateConfigFile(const Environment& environment,
                                            const std::string& systemConfigFile,
                                            std::vector<SettingsProblem>& problems) {
  if (auto named = environment("PROCTOR_AGENT_CONFIG")) {
    return named;
  }
  std::optional<std::string> configHome = environment("XDG_CONFIG_HOME");
  if (!configHome || !configHome->starts_with('/')) {
    configHome.reset();
    if (auto home = environment("HOME")) {
      configHome = *home + "/.config";
    }
  }
  std::string lookedAt;
  if (configHome) {
    std::string userFile = *configHome + "/proctor-agent/agent.conf";
    if (fileExists(userFile)) {
      return userFile;
    }
    lookedAt = userFile + " and ";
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
  if (auto path = locateConfigFile(environment, sources.systemConfigFile, problems)) {
    if (auto read = readConfigFile(*path, sources.userId, problems)) {
      file = std::move(*read);
    }
  }

  // A value and where it came from, for the problems that name it.
  struct Found {
    std::string value;
    std::string origin;
  };
  const auto lookUp = [&](const Origin& origin) -> std::optional<Found> {
    const std::string variable(origin.variable);
    if (auto value = environment(variable)) {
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
                 quoted(found->value));
      return std::nullopt;
    }
    if (url != found->value) {
      report(origin, *found, "ends with a slash, removed: using " + quoted(url), LogLevel::info);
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
  settings.clientSecret = value(required(kClientSecret));
  settings.apiKey = headerValue(kApiKey, required(kApiKey));
  if (auto userAgent = lookUp(kUserAgent)) {
    settings.userAgent = headerValue(kUserAgent, std::move(userAgent));
  }
  if (auto caFile = lookUp(kCaFile)) {
    if (const OpenedFile opened(caFile->value); !opened.problem().empty()) {
      report(kCaFile, *caFile, "names " + quoted(caFile->value) + ", which " + opened.problem());
    } else {
      settings.caFile = std::move(caFile->value);
    }
  }
  settings.problems = std::move(problems);
  return settings;
}

Settings loadSettings() {
  return loadSettings(SettingsSources{
      .environment = [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
      },
  });
}

}  // namespace proctor

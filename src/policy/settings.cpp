#include "policy/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <string_view>
#include <sys/stat.h>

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

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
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
    if (!equalsIgnoringCase(host, "localhost") && !isLoopbackIpv4(host)) {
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
  const bool secure = startsWithIgnoringCase(url, "https://");
  if (!secure && !startsWithIgnoringCase(url, "http://")) {
    return false;
  }
  std::string_view rest = url.substr(secure ? 8 : 7);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) {
    return false;
  }
  return secure || hasLoopbackHost(authority);
}

bool fileExists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

std::optional<std::string> locateConfigFile(const Environment& environment,
                                            const std::string& systemConfigFile) {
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
  if (configHome) {
    std::string userFile = *configHome + "/proctor-agent/agent.conf";
    if (fileExists(userFile)) {
      return userFile;
    }
  }
  if (fileExists(systemConfigFile)) {
    return systemConfigFile;
  }
  return std::nullopt;
}

struct ConfigFile {
  std::map<std::string, std::string, std::less<>> values;
  bool readableByOthers = false;
};

std::optional<ConfigFile> readConfigFile(const std::string& path,
                                         std::vector<SettingsProblem>& problems) {
  const auto unreadable = [&] {
    problems.push_back({LogLevel::error, "Configuration file " + path + " cannot be read"});
    return std::nullopt;
  };
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    return unreadable();
  }
  struct stat status {};
  std::string text;
  bool ok = ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) &&
            static_cast<std::size_t>(status.st_size) <= kMaxConfigFileBytes;
  char buffer[4096];
  while (ok) {
    const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
    if (count == 0) {
      break;
    }
    ok = count > 0 && text.size() + static_cast<std::size_t>(count) <= kMaxConfigFileBytes;
    if (ok) {
      text.append(buffer, static_cast<std::size_t>(count));
    }
  }
  ::close(descriptor);
  if (!ok) {
    return unreadable();
  }

  ConfigFile file;
  file.readableByOthers = (status.st_mode & (S_IRGRP | S_IROTH)) != 0;
  std::size_t lineNumber = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    ++lineNumber;
    if (line.empty() || line.front() == '#') {
      continue;
    }
    const auto equals = line.find('=');
    const std::string_view key =
        equals == std::string_view::npos ? std::string_view() : trim(line.substr(0, equals));
    const bool known = std::any_of(std::begin(kOrigins), std::end(kOrigins),
                                   [&](const Origin& origin) { return origin.key == key; });
    if (!known) {
      // The line itself is not quoted: it may be a mistyped secret.
      problems.push_back({LogLevel::warn, "Ignoring line " + std::to_string(lineNumber) +
                                              " of configuration file " + path +
                                              ": not a known setting as key = value"});
      continue;
    }
    file.values.insert_or_assign(std::string(key), std::string(trim(line.substr(equals + 1))));
  }
  return file;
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
  std::string filePath;
  if (auto path = locateConfigFile(environment, sources.systemConfigFile)) {
    filePath = *path;
    if (auto read = readConfigFile(filePath, problems)) {
      file = std::move(*read);
    }
  }
  if (file.readableByOthers &&
      (file.values.contains(kClientSecret.key) || file.values.contains(kApiKey.key))) {
    problems.push_back({LogLevel::warn, "Configuration file " + filePath +
                                            " holds secrets and other users may read it"});
  }

  const auto lookUp = [&](const Origin& origin) -> std::optional<std::string> {
    if (auto value = environment(std::string(origin.variable))) {
      return value;
    }
    const auto found = file.values.find(origin.key);
    if (found == file.values.end() || found->second.empty()) {
      return std::nullopt;
    }
    return found->second;
  };
  const auto report = [&](const Origin& origin, std::string_view problem) {
    problems.push_back(
        {LogLevel::error, "Setting " + std::string(origin.key) + " " + std::string(problem)});
  };
  const auto required = [&](const Origin& origin) {
    std::optional<std::string> value = lookUp(origin);
    if (!value) {
      report(origin, "is missing");
    }
    return value;
  };
  const auto baseUrl = [&](const Origin& origin) {
    std::optional<std::string> value = required(origin);
    if (value && !isAcceptableBaseUrl(*value)) {
      report(origin, "must be an https URL (plain http only for a loopback host)");
      value.reset();
    }
    return value;
  };
  // These go into header lines as they are; a line break inside would add headers.
  const auto headerValue = [&](std::optional<std::string> value,
                               const Origin& origin) -> std::optional<std::string> {
    if (value && hasControlCharacter(*value)) {
      report(origin, "holds a control character");
      return std::nullopt;
    }
    return value;
  };

  Settings settings;
  settings.policyServiceBaseUrl = baseUrl(kPolicyServiceBaseUrl);
  settings.identityProviderBaseUrl = baseUrl(kIdentityProviderBaseUrl);
  if (auto tokenPath = lookUp(kTokenPath)) {
    // It is appended to the identity provider's base URL: anything but an absolute path would
    // change the URL's host, past the https rule above.
    if (tokenPath->starts_with('/')) {
      settings.tokenPath = std::move(*tokenPath);
    } else {
      report(kTokenPath, "must start with /");
    }
  }
  settings.clientId = headerValue(lookUp(kClientId).value_or(*settings.clientId), kClientId);
  settings.clientSecret = required(kClientSecret);
  settings.apiKey = headerValue(required(kApiKey), kApiKey);
  settings.userAgent = headerValue(lookUp(kUserAgent).value_or(*settings.userAgent), kUserAgent);
  settings.caFile = lookUp(kCaFile);
  if (settings.caFile && ::access(settings.caFile->c_str(), R_OK) != 0) {
    report(kCaFile, "names a file that cannot be read");
    settings.caFile.reset();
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

#include "policy/settings_file.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "base/text.h"

namespace proctor {

namespace {

// A configuration file is a few lines; anything much larger is not one.
constexpr std::size_t kMaxConfigFileBytes = std::size_t{64} * 1024;

bool isNullDevice(const RegularFileRead& read) {
  return read.problem == RegularFileRead::Problem::notRegular && S_ISCHR(read.status.st_mode) &&
         read.status.st_rdev == makedev(1, 3);
}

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
    const bool known = std::any_of(std::begin(kSettingKeys), std::end(kSettingKeys),
                                   [&](const SettingKey& setting) { return setting.key == key; });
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

}  // namespace

std::string readProblem(const RegularFileRead& read, std::size_t limit) {
  std::string problem = read.describe(limit);
  if (read.problem == RegularFileRead::Problem::cannotOpen && read.error == EACCES) {
    problem +=
        " (the agent reads it as the candidate's user: a system-wide file must be readable by "
        "all users, mode 644)";
  }
  return problem;
}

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

}  // namespace proctor

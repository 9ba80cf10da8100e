#include "policy/settings_sources.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>

#include "base/file_paths.h"

namespace proctor {

namespace {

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

}  // namespace

ChosenSources chooseSources(const SettingsSources& sources,
                            std::vector<SettingsProblem>& problems) {
  // Outlives this call as the chosen environment: it holds what it reads from by reference,
  // and `sources` outlives the settings' loading.
  const Environment environment =
      [&lookUp = sources.environment](const std::string& name) -> std::optional<std::string> {
    auto value = lookUp ? lookUp(name) : std::nullopt;
    if (value && value->empty()) {
      return std::nullopt;
    }
    return value;
  };

  ChosenSources chosen;
  ConfigFile& file = chosen.file;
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
  for (const SettingKey& setting : kSettingKeys) {
    if (environment(std::string(setting.variable))) {
      variablesSet.emplace_back(setting.variable);
    }
  }
  if (environment("PROCTOR_AGENT_CONFIG")) {
    variablesSet.emplace_back("PROCTOR_AGENT_CONFIG");
  }
  chosen.environment = environment;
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
    chosen.fileDecidesAlone = true;
    chosen.environment = [](const std::string&) -> std::optional<std::string> {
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
  return chosen;
}

std::string bundleConfigFile() {
  const auto directory = executableDirectory();
  return directory ? parentDirectory(*directory) + "/etc/agent.conf" : std::string();
}

}  // namespace proctor

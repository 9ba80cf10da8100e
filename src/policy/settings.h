// The policy service client's settings, read once at start.
#pragma once

#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/output.h"

namespace proctor {

// One line to report about the settings. Never holds a setting's value.
struct SettingsProblem {
  LogLevel level = LogLevel::error;
  std::string text;
  friend bool operator==(const SettingsProblem&, const SettingsProblem&) = default;
};

// A setting that is none cannot be used: operations that need it end without a request.
struct Settings {
  std::optional<std::string> policyServiceBaseUrl;
  std::optional<std::string> identityProviderBaseUrl;
  std::string tokenPath = "/auth/realms/kelvora/protocol/openid-connect/token";
  std::optional<std::string> clientId = std::string("proctoring");
  std::optional<std::string> clientSecret;
  std::optional<std::string> apiKey;
  std::optional<std::string> userAgent = std::string("Quorvex");
  // Certificates trusted in addition to the system CA store.
  std::optional<std::string> caFile;

  // What loading found wrong; `Rules` posts these lines to the main queue when constructed.
  std::vector<SettingsProblem> problems;
};

// Where settings come from; tests replace each.
struct SettingsSources {
  // Looks an environment variable up; none when it is unset.
  std::function<std::optional<std::string>(const std::string& name)> environment;
  std::string systemConfigFile = "/etc/proctor-agent/agent.conf";
  // The user the agent runs as: a file of this user's (other than root) is a per-user file.
  uid_t userId = ::geteuid();
};

// Reads the settings from a configuration file of `key = value` lines and from the
// environment, which overrides the file. The file is the one named by PROCTOR_AGENT_CONFIG
// (/dev/null: none), else $XDG_CONFIG_HOME/proctor-agent/agent.conf (XDG_CONFIG_HOME
// defaulting to ~/.config) when it exists, else the system-wide file when it exists; it must be
// a regular file, and is opened without blocking. In the file a line starting with `#` is a
// comment, so is the rest of a line from a blank followed by `#`, and a value wholly in
// double or single quotes loses them.
//
// Every problem names where the value came from (file and line, or variable) and what is wrong
// with it, quoting it unless it is the client secret or the API key. Errors: a required
// setting missing; a base URL that is not https (plain http is accepted for a loopback host
// only); a client id, API key or user agent holding a control character; each then treated as
// missing. A token path that does not start with "/" or holds a blank or control character is
// an error and the default path serves; a CA file that is no readable regular file is an error
// and unused. Info: a trailing slash removed from a base URL; where no configuration file was
// found. Warnings: a per-user file holding a secret that other users may read, and any file
// that users other than its owner, or an owner other than root or the agent's user, may
// change. Empty values count as unset.
Settings loadSettings(const SettingsSources& sources);

// The same, from the process environment and /etc/proctor-agent/agent.conf.
Settings loadSettings();

}  // namespace proctor

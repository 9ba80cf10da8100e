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

  // What loading found wrong; `PolicyServiceClient` posts these lines to the main queue when
  // constructed.
  std::vector<SettingsProblem> problems;
};

// `bin/`'s sibling `etc/agent.conf` of the executable's directory: a bundle's own settings file.
// Empty when the executable's directory is unknown.
std::string bundleConfigFile();

// Where settings come from; tests replace each.
struct SettingsSources {
  // Looks an environment variable up; none when it is unset.
  std::function<std::optional<std::string>(const std::string& name)> environment;
  std::string systemConfigFile = "/etc/proctor-agent/agent.conf";
  // Counts like the system file only when the user cannot change it; empty: none.
  std::string bundleConfigFile;
  // The user the agent runs as, the signed-in user: a file of this user's (other than root) is a
  // per-user file, and a system file counts as one this user cannot change only when it is not.
  uid_t userId = ::geteuid();
};

// Reads the settings of `key = value` lines and the environment.
//
// Where the signed-in user cannot change them. When the system file, or else the bundle's
// file, exists and neither it nor any directory above it may be changed by anyone but root (and
// the agent does not run as root), that file alone supplies the settings: the settings'
// environment variables, PROCTOR_AGENT_CONFIG and the per-user file are ignored, with one info
// line naming what was.
//
// Otherwise the environment overrides a file: the one named by PROCTOR_AGENT_CONFIG
// (/dev/null: none), else $XDG_CONFIG_HOME/proctor-agent/agent.conf (XDG_CONFIG_HOME
// defaulting to ~/.config) when it exists, else the system-wide file when it exists; one warn
// line lists the places the settings came from.
//
// A file must be a regular file of at most 64 KiB, and is opened without blocking; a UTF-8
// byte-order mark at its start is skipped. A line starting with `#` is a comment, so is the
// rest of a line from a blank followed by `#`, and a value wholly in double or single quotes
// loses them.
//
// Every problem names where the value came from (file and line, or variable) and what is wrong
// with it, quoting it unless it is a secret; a URL is quoted with its password masked, and a
// line with an unknown key is named by its key alone. Errors: a required setting missing; a
// base URL that is not https (plain http is accepted for a loopback host only); a client
// secret, API key or password in a base URL shorter than 8 characters; a client id, API key or
// user agent holding a control character; each then treated as missing. A token path that
// does not start with "/" or holds a blank or control character is an error and the default
// path serves; a CA file that is no readable regular file of at most 16 MiB is an error and
// unused. Info: a trailing slash removed from a base URL; where no configuration file was
// found. Warnings: a per-user file holding a secret that other users may read, and any file
// that users other than its owner, or an owner other than root or the agent's user, may
// change. Empty values count as unset.
Settings loadSettings(const SettingsSources& sources);

// The same, from the process environment, /etc/proctor-agent/agent.conf and the bundle's file.
Settings loadSettings();

// The values no log line may show: the client secret, the API key and the passwords of the base
// URLs (as written and percent-decoded).
std::vector<std::string> secretsOf(const Settings& settings);

}  // namespace proctor

// The policy service client's settings, read once at start.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/messages.h"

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

// Where settings come from; tests replace both.
struct SettingsSources {
  // Looks an environment variable up; none when it is unset.
  std::function<std::optional<std::string>(const std::string& name)> environment;
  std::string systemConfigFile = "/etc/proctor-agent/agent.conf";
};

// Reads the settings from a configuration file of `key = value` lines (`#` starts a comment
// line) and from the environment, which overrides the file. The file is the one named by
// PROCTOR_AGENT_CONFIG, else $XDG_CONFIG_HOME/proctor-agent/agent.conf (XDG_CONFIG_HOME
// defaulting to ~/.config) when it exists, else the system-wide file when it exists.
//
// Every required setting that is missing gives one error; so does a base URL that is not https
// (plain http is accepted for a loopback host only) and a client id, API key or user agent
// holding a control character, each then treated as missing; so does a token path that does
// not start with "/", the default path then serving. A configuration file holding the
// client secret or the API key that other users may read gives one warning. Empty values count
// as unset.
Settings loadSettings(const SettingsSources& sources);

// The same, from the process environment and /etc/proctor-agent/agent.conf.
Settings loadSettings();

}  // namespace proctor

// The configuration file's format: `key = value` lines of the settings' keys, how a file is
// read, and what its permissions say about who steers the agent.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/regular_file.h"
#include "policy/settings.h"

namespace proctor {

// A setting's name in a configuration file, and its environment variable.
struct SettingKey {
  std::string_view key;
  std::string_view variable;
};

inline constexpr SettingKey kPolicyServiceBaseUrl{"policyServiceBaseUrl",
                                                  "PROCTOR_POLICY_SERVICE_URL"};
inline constexpr SettingKey kIdentityProviderBaseUrl{"identityProviderBaseUrl",
                                                     "PROCTOR_IDENTITY_PROVIDER_URL"};
inline constexpr SettingKey kTokenPath{"tokenPath", "PROCTOR_TOKEN_PATH"};
inline constexpr SettingKey kClientId{"clientId", "PROCTOR_CLIENT_ID"};
inline constexpr SettingKey kClientSecret{"clientSecret", "PROCTOR_CLIENT_SECRET"};
inline constexpr SettingKey kApiKey{"apiKey", "PROCTOR_API_KEY"};
inline constexpr SettingKey kUserAgent{"userAgent", "PROCTOR_USER_AGENT"};
inline constexpr SettingKey kCaFile{"caFile", "PROCTOR_CA_FILE"};

inline constexpr SettingKey kSettingKeys[] = {kPolicyServiceBaseUrl,
                                              kIdentityProviderBaseUrl,
                                              kTokenPath,
                                              kClientId,
                                              kClientSecret,
                                              kApiKey,
                                              kUserAgent,
                                              kCaFile};

struct ConfigValue {
  std::string value;
  std::size_t line = 0;
};

struct ConfigFile {
  // Empty: no file.
  std::string path;
  std::map<std::string, ConfigValue, std::less<>> values;
};

// Reads the file at `path`; nothing when it cannot be used (with the problem added) or when it
// is /dev/null, which stands for no file.
std::optional<ConfigFile> readConfigFile(const std::string& path,
                                         uid_t userId,
                                         std::vector<SettingsProblem>& problems);

// Why a file cannot be read, with the hint that says why when it is the mode.
std::string readProblem(const RegularFileRead& read, std::size_t limit);

}  // namespace proctor

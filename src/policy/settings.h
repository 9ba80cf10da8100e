// The policy service client's settings, read once at start.
#pragma once

#include <optional>
#include <string>

namespace proctor {

struct Settings {
  std::optional<std::string> policyServiceBaseUrl;
  std::optional<std::string> identityProviderBaseUrl;
  std::string tokenPath = "/auth/realms/kelvora/protocol/openid-connect/token";
  std::optional<std::string> clientId = std::string("proctoring");
  std::optional<std::string> clientSecret;
  std::optional<std::string> apiKey;
  std::optional<std::string> userAgent = std::string("Quorvex");
  std::optional<std::string> caFile;
};

}  // namespace proctor

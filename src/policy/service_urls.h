// The service URLs of the settings as text: whether one may be used, and how a log line may
// show it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace proctor {

// https to any host; http only to a loopback host (base/loopback.h), where nothing travels off
// the machine. No blanks, control characters or backslashes.
bool isAcceptableBaseUrl(std::string_view url);

// `url` as a log line may show it: a password in it becomes "***", and so does user
// information without a password, which is then often a token.
std::string withoutPassword(std::string_view url);

// The password (or the whole user information when there is no password) of `url`, as written
// and percent-decoded.
std::vector<std::string> passwordsOf(std::string_view url);

}  // namespace proctor

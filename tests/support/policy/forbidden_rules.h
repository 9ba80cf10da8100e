// Forbidden-process rules for tests that care only about the names they forbid.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "policy/records.h"

namespace proctor::testing {

// One rule a name, in order: ids from 1, software names "software 0", "software 1", ...
inline std::vector<ForbiddenProcessRule> rulesNamed(const std::vector<std::string>& names) {
  std::vector<ForbiddenProcessRule> rules;
  for (std::uint32_t index = 0; index < names.size(); ++index) {
    rules.push_back({index + 1, names[index], "software " + std::to_string(index)});
  }
  return rules;
}

}  // namespace proctor::testing

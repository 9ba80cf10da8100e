// Differential: the rule matcher against the plain loop over every rule, on arbitrary names and
// rules. Any difference in the matched rules is a failure.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "processes/rule_matcher.h"

namespace {

std::string describe(const std::vector<std::uint32_t>& indices) {
  std::string text = "[";
  for (const std::uint32_t index : indices) {
    text.append(text.size() > 1 ? "," : "").append(std::to_string(index));
  }
  return text + "]";
}

}  // namespace

// The input's lines: the application name first, then one rule's processName per line. Every
// rule is matched as an application name too, so that names meet rules they resemble.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace proctor;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  while (true) {
    const auto lineFeed = rest.find('\n');
    lines.push_back(rest.substr(0, lineFeed));
    if (lineFeed == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(lineFeed + 1);
  }

  std::vector<ForbiddenProcessRule> rules;
  for (std::size_t index = 1; index < lines.size(); ++index) {
    rules.push_back({static_cast<std::uint32_t>(index), std::string(lines[index]), "Software"});
  }
  const RuleMatcher matcher(rules);
  fuzz::check(matcher.ruleCount() == rules.size(), "the matcher lost rules");
  for (const std::string_view name : lines) {
    const std::vector<std::uint32_t> fast = matcher.match(name);
    const std::vector<std::uint32_t> reference = matchRulesNaively(name, rules);
    if (fast != reference) {
      fuzz::fail(
          "the matcher and the reference loop disagree",
          std::string(name) + " matcher " + describe(fast) + " reference " + describe(reference));
    }
  }
  return 0;
}

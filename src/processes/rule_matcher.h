// Matching application names against the forbidden-process rules.
//
// An application key is the name up to its first " (", lower-cased by the Unicode default
// mapping (no locale) and put in NFC. A rule key is the rule's `processName` lower-cased and put
// in NFC. A rule whose lower-cased name (before normalisation) is longer than 4 UTF-8 bytes
// matches every application key that contains its key; a shorter one only an equal key.
// Invalid UTF-8 on either side is read with U+FFFD in place of each bad sequence.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "policy/records.h"

namespace proctor {

std::string applicationKey(std::string_view name);

struct RuleKey {
  std::string key;
  // Matches equal application keys only, rather than as a substring.
  bool wholeName = false;
};

RuleKey ruleKey(std::string_view processName);

// The plain loop over every rule, keys formed afresh per rule: the reference the fast matcher
// must agree with. The indices into `rules` that match `applicationName`, ascending.
std::vector<std::uint32_t> matchRulesNaively(std::string_view applicationName,
                                             const std::vector<ForbiddenProcessRule>& rules);

// Matches names against one rules list, whose keys it forms once. All substring rules are found
// in one pass over the application key (Aho-Corasick over the bytes of the rule keys). Immutable
// after construction, so any thread may match.
class RuleMatcher {
 public:
  RuleMatcher() = default;
  explicit RuleMatcher(const std::vector<ForbiddenProcessRule>& rules);

  // The indices into the rules list that match `applicationName`, ascending, each once.
  std::vector<std::uint32_t> match(std::string_view applicationName) const;

  std::size_t ruleCount() const { return m_ruleCount; }

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  struct Node {
    std::uint32_t edgesBegin = 0;
    std::uint32_t edgesEnd = 0;
    std::uint32_t failure = 0;
    // The nearest state along the failure chain that ends a key, or kNone.
    std::uint32_t nextOutput = kNone;
    // The substring key that ends here, or kNone.
    std::uint32_t key = kNone;
  };

  std::uint32_t child(std::uint32_t state, unsigned char byte) const;
  // The state reached from `state` on `byte`, following failure links; the root when none.
  std::uint32_t step(std::uint32_t state, unsigned char byte) const;
  void build(const std::vector<std::string>& substringKeys);

  std::size_t m_ruleCount = 0;
  // Whole-name keys and the rules that have each.
  std::unordered_map<std::string, std::vector<std::uint32_t>> m_wholeNames;
  // The rules of each substring key.
  std::vector<std::vector<std::uint32_t>> m_substringRules;
  // The automaton: node 0 is the root; each node's edges are sorted by byte.
  std::vector<Node> m_nodes;
  std::vector<unsigned char> m_edgeBytes;
  std::vector<std::uint32_t> m_edgeTargets;
  std::array<std::uint32_t, 256> m_rootNext{};
};

}  // namespace proctor

/*
 * Finds the forbidden-process rules that an application name falls under. Both sides are first
 * turned into lower-cased NFC keys, so plain byte comparison is enough afterwards. Construction
 * sorts the rules into whole-name keys, held in a hash map, and substring keys, from which build()
 * makes a byte automaton. match() looks the application key up in the map, walks it once through
 * the automaton and merges both findings into ascending rule indices.
 */
#include "processes/rule_matcher.h"

#include <algorithm>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <utility>

#include "base/text.h"

namespace proctor {

namespace {

constexpr std::string_view kNameSeparator = " (";
// Counted in bytes, not characters: "zoom" (4) must equal the whole application key, while "teams"
// (5) may occur anywhere in it.
constexpr std::size_t kWholeNameMaxBytes = 4;

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

icu::UnicodeString fromUtf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Lower-cased and in NFC. Decomposing first makes the result depend only on the text's
// canonical equivalence class, whatever the lower-case mapping does to precomposed letters.
std::string canonicalLowerCased(std::string_view text) {
  // ASCII letters are the only ASCII characters the default lower-case mapping changes, and
  // ASCII text is already in every normalisation form.
  if (isAscii(text)) {
    return asciiLower(text);
  }
  UErrorCode status = U_ZERO_ERROR;
  // ICU calls do nothing once the status holds a failure, so one check after both lookups is
  // enough; it has to come before either pointer is used.
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  icu::UnicodeString unicode = fromUtf8(text);
  if (U_FAILURE(status)) {
    // Only without ICU's data; matching then goes on without canonical equivalence.
    return toUtf8(unicode.toLower(icu::Locale::getRoot()));
  }
  icu::UnicodeString decomposed = nfd->normalize(unicode, status);
  decomposed.toLower(icu::Locale::getRoot());
  icu::UnicodeString composed = nfc->normalize(decomposed, status);
  return toUtf8(U_SUCCESS(status) ? composed : decomposed);
}

// Lower-casing can change the length: "İab" has 4 bytes, but its İ becomes i plus a combining dot,
// which makes 5, so that rule matches as a substring.
std::size_t lowerCasedByteCount(std::string_view text) {
  if (isAscii(text)) {
    return text.size();
  }
  return toUtf8(fromUtf8(text).toLower(icu::Locale::getRoot())).size();
}

}  // namespace

std::string applicationKey(std::string_view name) {
  // Without a separator find() gives npos and the whole name is kept; "Foo (2)" becomes "foo".
  return canonicalLowerCased(name.substr(0, name.find(kNameSeparator)));
}

RuleKey ruleKey(std::string_view processName) {
  return {canonicalLowerCased(processName), lowerCasedByteCount(processName) <= kWholeNameMaxBytes};
}

std::vector<std::uint32_t> matchRulesNaively(std::string_view applicationName,
                                             const std::vector<ForbiddenProcessRule>& rules) {
  const std::string application = applicationKey(applicationName);
  std::vector<std::uint32_t> matches;
  for (std::uint32_t index = 0; index < rules.size(); ++index) {
    const RuleKey rule = ruleKey(rules[index].processName);
    const bool matched =
        rule.wholeName ? application == rule.key : application.find(rule.key) != std::string::npos;
    if (matched) {
      matches.push_back(index);
    }
  }
  return matches;
}

RuleMatcher::RuleMatcher(const std::vector<ForbiddenProcessRule>& rules)
    : m_ruleCount(rules.size()) {
  std::unordered_map<std::string, std::uint32_t> substringKeyIds;
  std::vector<std::string> substringKeys;
  for (std::uint32_t index = 0; index < rules.size(); ++index) {
    RuleKey rule = ruleKey(rules[index].processName);
    if (rule.wholeName) {
      m_wholeNames[std::move(rule.key)].push_back(index);
      continue;
    }
    // Rules with equal keys share one id: "Teams" at 0 and "TEAMS" at 2 both go under "teams",
    // whose entry becomes {0, 2}. The id indexes both vectors, so they must grow together.
    auto [entry, added] =
        substringKeyIds.try_emplace(rule.key, static_cast<std::uint32_t>(substringKeys.size()));
    if (added) {
      substringKeys.push_back(std::move(rule.key));
      m_substringRules.emplace_back();
    }
    m_substringRules[entry->second].push_back(index);
  }
  build(substringKeys);
}

std::uint32_t RuleMatcher::child(std::uint32_t state, unsigned char byte) const {
  if (state == 0) {
    return m_rootNext[byte];
  }
  const Node& node = m_nodes[state];
  const auto begin = m_edgeBytes.begin() + node.edgesBegin;
  const auto end = m_edgeBytes.begin() + node.edgesEnd;
  // The binary search relies on build() having sorted each node's edges by unsigned byte.
  const auto found = std::lower_bound(begin, end, byte);
  if (found == end || *found != byte) {
    return kNone;
  }
  return m_edgeTargets[static_cast<std::size_t>(found - m_edgeBytes.begin())];
}

// Ends because a failure link leads to a state nearer the root, and the root itself returns.
// build() also calls this while later links are still unset.
std::uint32_t RuleMatcher::step(std::uint32_t state, unsigned char byte) const {
  for (;;) {
    const std::uint32_t next = child(state, byte);
    if (next != kNone) {
      return next;
    }
    if (state == 0) {
      return 0;
    }
    state = m_nodes[state].failure;
  }
}

void RuleMatcher::build(const std::vector<std::string>& substringKeys) {
  // A plain trie first, then laid out breadth first so that failure links can be computed in
  // index order and the states near the root sit together.
  struct TrieNode {
    std::vector<std::pair<unsigned char, std::uint32_t>> children;
    std::uint32_t key = kNone;
  };
  std::vector<TrieNode> trie(1);
  for (std::uint32_t keyId = 0; keyId < substringKeys.size(); ++keyId) {
    std::uint32_t state = 0;
    for (const char c : substringKeys[keyId]) {
      const auto byte = static_cast<unsigned char>(c);
      auto& children = trie[state].children;
      const auto found = std::find_if(children.begin(), children.end(),
                                      [byte](const auto& edge) { return edge.first == byte; });
      if (found != children.end()) {
        state = found->second;
        continue;
      }
      const auto next = static_cast<std::uint32_t>(trie.size());
      // The edge goes in before the trie grows: growing may move the nodes and leave `children`
      // dangling.
      children.emplace_back(byte, next);
      trie.emplace_back();
      state = next;
    }
    trie[state].key = keyId;
  }

  // Serves as the breadth-first queue and, once complete, maps new state numbers to trie nodes;
  // `position` is the inverse. The loop uses an index because the queue grows while it runs.
  std::vector<std::uint32_t> order{0};
  std::vector<std::uint32_t> position(trie.size(), 0);
  for (std::size_t index = 0; index < order.size(); ++index) {
    auto& children = trie[order[index]].children;
    std::sort(children.begin(), children.end());
    for (const auto& [byte, target] : children) {
      position[target] = static_cast<std::uint32_t>(order.size());
      order.push_back(target);
    }
  }

  m_nodes.assign(trie.size(), Node{});
  m_edgeBytes.clear();
  m_edgeTargets.clear();
  m_edgeBytes.reserve(trie.size());
  m_edgeTargets.reserve(trie.size());
  for (std::uint32_t state = 0; state < order.size(); ++state) {
    const TrieNode& source = trie[order[state]];
    Node& node = m_nodes[state];
    node.key = source.key;
    node.edgesBegin = static_cast<std::uint32_t>(m_edgeBytes.size());
    for (const auto& [byte, target] : source.children) {
      m_edgeBytes.push_back(byte);
      m_edgeTargets.push_back(position[target]);
    }
    node.edgesEnd = static_cast<std::uint32_t>(m_edgeBytes.size());
  }

  // Has to be complete before the failure pass below, since step() reads this table whenever it
  // falls back to the root.
  m_rootNext.fill(kNone);
  for (std::uint32_t edge = m_nodes[0].edgesBegin; edge < m_nodes[0].edgesEnd; ++edge) {
    m_rootNext[m_edgeBytes[edge]] = m_edgeTargets[edge];
  }

  // Breadth-first order: a state's failure chain is complete before its children are reached.
  for (std::uint32_t state = 0; state < m_nodes.size(); ++state) {
    for (std::uint32_t edge = m_nodes[state].edgesBegin; edge < m_nodes[state].edgesEnd; ++edge) {
      const unsigned char byte = m_edgeBytes[edge];
      const std::uint32_t target = m_edgeTargets[edge];
      // The root's children fail to the root; step() would return the child itself and make a link
      // that never ends. Deeper down, with keys "teams" and "eamsx", the state "team" fails to
      // "eam", so "teams" fails to "eams".
      const std::uint32_t failure = state == 0 ? 0 : step(m_nodes[state].failure, byte);
      Node& node = m_nodes[target];
      node.failure = failure;
      // The failure state is nearer the root, so its own nextOutput is already set. With keys
      // "steams" and "teams", the end of "steams" points to the end of "teams", and both are
      // reported.
      node.nextOutput = m_nodes[failure].key != kNone ? failure : m_nodes[failure].nextOutput;
    }
  }
}

std::vector<std::uint32_t> RuleMatcher::match(std::string_view applicationName) const {
  const std::string application = applicationKey(applicationName);
  std::vector<std::uint32_t> matches;
  if (const auto found = m_wholeNames.find(application); found != m_wholeNames.end()) {
    matches = found->second;
  }
  // Also covers a default-constructed matcher, which has no nodes for the walk below to index.
  if (m_substringRules.empty()) {
    return matches;
  }

  std::vector<std::uint32_t> keysFound;
  std::uint32_t state = 0;
  for (const char c : application) {
    state = step(state, static_cast<unsigned char>(c));
    // Visits each key that ends at this byte, starting with the state's own and going on to
    // shorter ones.
    for (std::uint32_t output = m_nodes[state].key != kNone ? state : m_nodes[state].nextOutput;
         output != kNone; output = m_nodes[output].nextOutput) {
      keysFound.push_back(m_nodes[output].key);
    }
  }
  if (keysFound.empty()) {
    return matches;
  }
  std::sort(keysFound.begin(), keysFound.end());
  keysFound.erase(std::unique(keysFound.begin(), keysFound.end()), keysFound.end());
  for (const std::uint32_t keyId : keysFound) {
    const auto& rules = m_substringRules[keyId];
    matches.insert(matches.end(), rules.begin(), rules.end());
  }
  // Rules grouped by key can interleave: {0, 3} followed by {1} has to become 0, 1, 3. No index
  // repeats, because each rule is filed under exactly one key.
  std::sort(matches.begin(), matches.end());
  return matches;
}

}  // namespace proctor

#include "processes/rule_matcher.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <string_view>
#include <unicode/locid.h>
#include <vector>

#include "support/policy/forbidden_rules.h"

namespace proctor {
namespace {

using testing::rulesNamed;

struct MatchCase {
  std::vector<std::string> rules;
  std::string application;
  std::vector<std::uint32_t> matches;  // indices into `rules`
};

// Precomposed and decomposed spellings of the same letters.
const std::string kCedillaPrecomposed = "\u00e7";  // ç, 2 bytes
const std::string kCedillaDecomposed = "c\u0327";  // c + combining cedilla, 3 bytes
const std::string kTildePrecomposed = "\u00e3";    // ã
const std::string kTildeDecomposed = "a\u0303";

const std::vector<MatchCase> kMatchCases = {
    // Longer than 4 bytes: substring; 4 bytes or fewer: the whole name.
    {{"Chess"}, "Chess", {0}},
    {{"Chess"}, "Chess Trainer", {0}},
    {{"Chess"}, "Speed Chess Pro", {0}},
    {{"Mail"}, "Mail", {0}},
    {{"Mail"}, "MAIL", {0}},
    {{"Mail"}, "Mailbox", {}},
    {{"Mail"}, "My Mail", {}},
    // Case-insensitive on both sides.
    {{"CHESS"}, "chess", {0}},
    {{"chess"}, "CHESS TRAINER", {0}},
    {{"\u00c9cole"}, "L'\u00e9cole Pro", {0}},
    // The key ends at the first " (".
    {{"chess"}, "Chess (Beta)", {0}},
    {{"Mail"}, "Mail (2)", {0}},
    {{"chess (beta)"}, "Chess (Beta)", {}},
    {{"Beta"}, "Chess (Beta)", {}},
    {{"trainer"}, "Chess (Beta) Trainer", {}},
    {{"ss(be"}, "Chess(Beta)", {0}},
    // An application without a name has the empty key; only the empty rule matches it, and
    // the empty rule matches nothing else.
    {{"", "Chess"}, "", {0}},
    {{""}, "Chess", {}},
    {{""}, " (Beta)", {0}},
    // Every matching rule counts, duplicates included, in rule order.
    {{"Trainer", "Mail", "Chess"}, "Chess Trainer", {0, 2}},
    {{"chess", "CHESS", "Chess"}, "Chess", {0, 1, 2}},
    {{"Chess Trainer", "Chess", "hess "}, "Chess Trainer", {0, 1, 2}},
    // Bytes, not characters: "ação" is 6 bytes (substring), "çã" 4 (whole name).
    {{"a" + kCedillaPrecomposed + kTildePrecomposed + "o"}, "Configura\u00e7\u00e3o", {0}},
    {{kCedillaPrecomposed + kTildePrecomposed}, "Configura\u00e7\u00e3o", {}},
    {{kCedillaPrecomposed + kTildePrecomposed}, "\u00c7\u00c3", {0}},
    // Counted as received: a decomposed "çã" is 6 bytes and so matches as a substring.
    {{kCedillaDecomposed + kTildeDecomposed}, "Configura\u00e7\u00e3o", {0}},
    {{kCedillaDecomposed + kTildeDecomposed},
     "Configura" + kCedillaDecomposed + kTildeDecomposed + "o",
     {0}},
    // Precomposed and decomposed letters are equal on either side.
    {{"Caf\u00e9 Racer"}, "Cafe\u0301 Racer Deluxe", {0}},
    {{"Cafe\u0301 Racer"}, "Caf\u00e9 Racer Deluxe", {0}},
    {{"CAFE\u0301 RACER"}, "caf\u00e9 racer", {0}},
    {{kCedillaPrecomposed + kTildePrecomposed}, kCedillaDecomposed + kTildeDecomposed, {0}},
    {{"Caf\u00e9"}, "Cafe\u0301", {0}},
    // A combining mark after the rule's last letter makes another character.
    {{"Cafe "}, "Cafe\u0301 Racer", {}},
    // Invalid UTF-8 reads as U+FFFD.
    {{"chess"}, "Chess\xff Trainer", {0}},
    {{"\xef\xbf\xbd"}, "\xff", {0}},
};

TEST(RuleMatcherTest, FastMatcherAndReferenceLoopGiveTheExpectedMatches) {
  for (const MatchCase& testCase : kMatchCases) {
    SCOPED_TRACE("application '" + testCase.application + "'");
    const auto rules = rulesNamed(testCase.rules);
    EXPECT_EQ(matchRulesNaively(testCase.application, rules), testCase.matches);
    EXPECT_EQ(RuleMatcher(rules).match(testCase.application), testCase.matches);
  }
}

TEST(RuleMatcherTest, AllCasesAgainstOneRulesList) {
  // The same cases with every rule of the table in one list: each application must still find
  // exactly its own rules among all the others.
  std::vector<std::string> names;
  for (const MatchCase& testCase : kMatchCases) {
    names.insert(names.end(), testCase.rules.begin(), testCase.rules.end());
  }
  const auto rules = rulesNamed(names);
  const RuleMatcher matcher(rules);
  for (const MatchCase& testCase : kMatchCases) {
    SCOPED_TRACE("application '" + testCase.application + "'");
    EXPECT_EQ(matcher.match(testCase.application), matchRulesNaively(testCase.application, rules));
  }
}

TEST(RuleMatcherTest, KeysFollowTheDefaultMappingWhateverTheLocale) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale previous = icu::Locale::getDefault();
  icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
  ASSERT_TRUE(U_SUCCESS(status));
  // Turkish would map "I" to dotless "ı".
  EXPECT_EQ(applicationKey("TITLE BAR"), "title bar");
  EXPECT_EQ(applicationKey("T\u00cdTLE"), "t\u00edtle");
  EXPECT_EQ(ruleKey("TITLE").key, "title");
  EXPECT_EQ(RuleMatcher(rulesNamed({"Title"})).match("TITLE BAR"), std::vector<std::uint32_t>{0});
  icu::Locale::setDefault(previous, status);
}

TEST(RuleMatcherTest, RuleKeysAndThresholdAreFormedFromTheNameAsReceived) {
  const struct {
    std::string name;
    std::string key;
    bool wholeName;
  } kCases[] = {
      {"", "", true},
      {"Mail", "mail", true},
      {"Chess", "chess", false},
      {kCedillaPrecomposed + kTildePrecomposed, "\u00e7\u00e3", true},
      {kCedillaDecomposed + kTildeDecomposed, "\u00e7\u00e3", false},
      // "ẞ" (3 bytes) lower-cases to "ß" (2 bytes): 4 bytes in all.
      {"\u1e9ex", "\u00dfx", true},
      // "İ" lower-cases to "i" and a combining dot: 3 bytes, then 4 with "x", 5 with "xy".
      {"\u0130x", "i\u0307x", true},
      {"\u0130xy", "i\u0307xy", false},
  };
  for (const auto& testCase : kCases) {
    SCOPED_TRACE(testCase.name);
    const RuleKey key = ruleKey(testCase.name);
    EXPECT_EQ(key.key, testCase.key);
    EXPECT_EQ(key.wholeName, testCase.wholeName);
  }
}

// Names and rules built from pieces that overlap a lot, straddle the 4-byte threshold and mix
// case, canonically equivalent spellings, the " (" separator and invalid bytes.
std::string randomText(std::mt19937& random, int maxPieces) {
  static const std::vector<std::string> kPieces = {
      "a",      "b",      "ab",     "ba",     "A",       "B",      " ",      "(",
      " (",     "c",      "C",      "\u00e7", "c\u0327", "\u00c7", "\u00e3", "a\u0303",
      "\u0303", "\u0327", "\u0130", "\u00df", "\u1e9e",  "\u03a3", "\u03c2", "e\u0301",
      "\u00e9", "\xff",   "x",      "chess",  "CHESS"};
  std::uniform_int_distribution<int> count(0, maxPieces);
  std::uniform_int_distribution<std::size_t> piece(0, kPieces.size() - 1);
  std::string text;
  for (int index = count(random); index > 0; --index) {
    text += kPieces[piece(random)];
  }
  return text;
}

TEST(RuleMatcherTest, FastMatcherAgreesWithTheReferenceLoopOnGeneratedNames) {
  std::mt19937 random(20240611);
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> names;
    for (int index = 0; index < 60; ++index) {
      names.push_back(randomText(random, 5));
    }
    std::vector<std::string> applications;
    for (int index = 0; index < 60; ++index) {
      applications.push_back(randomText(random, 10));
    }
    const auto rules = rulesNamed(names);
    const RuleMatcher matcher(rules);
    for (const std::string& application : applications) {
      ASSERT_EQ(matcher.match(application), matchRulesNaively(application, rules))
          << "application '" << application << "' in round " << round;
    }
  }
}

TEST(RuleMatcherTest, EmptyRulesListMatchesNothing) {
  const RuleMatcher matcher(std::vector<ForbiddenProcessRule>{});
  EXPECT_TRUE(matcher.match("").empty());
  EXPECT_TRUE(matcher.match("Chess").empty());
  EXPECT_TRUE(RuleMatcher().match("Chess").empty());
}

}  // namespace
}  // namespace proctor

#include "base/text.h"

#include <gtest/gtest.h>
#include <optional>
#include <vector>

namespace proctor {
namespace {

TEST(TextTest, AsciiCaseLeavesEveryOtherByteAlone) {
  EXPECT_EQ(asciiLower("USB Ação ÀZ@[`{"), "usb ação Àz@[`{");
  EXPECT_TRUE(equalsIgnoringAsciiCase("Content-Type", "content-TYPE"));
  EXPECT_FALSE(equalsIgnoringAsciiCase("É", "é"));  // not ASCII: compared as bytes
  EXPECT_FALSE(equalsIgnoringAsciiCase("abc", "abcd"));
  EXPECT_TRUE(startsWithIgnoringAsciiCase("HTTPS://host", "https://"));
  EXPECT_FALSE(startsWithIgnoringAsciiCase("http", "https"));
}

struct ParseHexCase {
  std::string_view digits;
  std::optional<std::uint64_t> value;
};

TEST(TextTest, ParseHexTakesOnlyDigitsThatFitInSixtyFourBits) {
  constexpr ParseHexCase kCases[] = {
      {"0D8c", 0x0d8c},
      {"ffffffffffffffff", UINT64_MAX},
      {"00000000000000000001", 1},  // leading zeros do not overflow
      {"10000000000000000", std::nullopt},
      {"", std::nullopt},
      {"0x1", std::nullopt},
      {"-1", std::nullopt},
      {"12g", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const auto& testCase : kCases) {
    EXPECT_EQ(parseHex(testCase.digits), testCase.value) << testCase.digits;
  }
}

TEST(TextTest, FormatHexPadsToTheWidthAndNeverCuts) {
  EXPECT_EQ(formatHex(0x0d8c, 4, HexCase::lower), "0d8c");
  EXPECT_EQ(formatHex(0, 4, HexCase::upper), "0000");
  EXPECT_EQ(formatHex(0x12345, 4, HexCase::upper), "12345");
  EXPECT_EQ(formatHex(UINT64_MAX, 0, HexCase::lower), "ffffffffffffffff");
}

TEST(TextTest, PercentEncodeKeepsUnreservedAndTheCallersCharacters) {
  EXPECT_EQ(percentEncode("a-Z_0.~ &=+/\xff"), "a-Z_0.~%20%26%3D%2B%2F%FF");
  EXPECT_EQ(percentEncode("/home/ana/my file.desktop", "/"), "/home/ana/my%20file.desktop");
  EXPECT_EQ(percentEncode(std::string_view("\0", 1)), "%00");
}

// Every field, empty ones included, comes out once; a trailing separator ends the text.
TEST(TextTest, TakeFieldCutsOneFieldAndItsSeparator) {
  const struct {
    std::string_view text;
    std::vector<std::string_view> fields;
  } kCases[] = {
      {"/usr/share:/opt/share", {"/usr/share", "/opt/share"}},
      {"a::b", {"a", "", "b"}},
      {"last:", {"last"}},
      {":", {""}},
      {"alone", {"alone"}},
  };
  for (const auto& testCase : kCases) {
    SCOPED_TRACE(testCase.text);
    std::string_view rest = testCase.text;
    std::vector<std::string_view> fields;
    while (!rest.empty()) {
      fields.push_back(takeField(rest, ':'));
    }
    EXPECT_EQ(fields, testCase.fields);
  }
}

TEST(TextTest, TrimBlanksTakesSpacesTabsAndLineEndsFromBothEndsOnly) {
  EXPECT_EQ(trimBlanks(" \t key = value \r\n"), "key = value");
  EXPECT_EQ(trimBlanks("\r\n \t"), "");
  EXPECT_EQ(trimBlanks(""), "");
  EXPECT_EQ(trimBlanks("\vx\f"), "\vx\f");  // only the four blanks
}

}  // namespace
}  // namespace proctor

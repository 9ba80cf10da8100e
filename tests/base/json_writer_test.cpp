#include "base/json_writer.h"

#include <gtest/gtest.h>
#include <string>

namespace proctor {
namespace {

struct StringCase {
  const char* label;
  std::string text;
  std::string expected;
  friend void PrintTo(const StringCase& stringCase, std::ostream* out) { *out << stringCase.label; }
};

class JsonStringTest : public ::testing::TestWithParam<StringCase> {};

TEST_P(JsonStringTest, WritesTheWireForm) {
  std::string out;
  appendJsonString(out, GetParam().text);
  EXPECT_EQ(out, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    JsonStringTest,
    ::testing::Values(
        StringCase{"empty", "", R"("")"},
        StringCase{"slash escaped", "/tmp", R"("\/tmp")"},
        StringCase{"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
        StringCase{"line feed and controls", "a\nb\r\t\x01", R"("a\nb\r\t\u0001")"},
        StringCase{"accents raw", "Saída ação", "\"Saída ação\""},
        StringCase{"four-byte character raw", "\xF0\x9F\x94\x92", "\"\xF0\x9F\x94\x92\""},
        StringCase{"lone continuation byte", "a\x80z", "\"a\xEF\xBF\xBDz\""},
        StringCase{"truncated sequence at end", "a\xC3", "\"a\xEF\xBF\xBD\""},
        StringCase{"truncated three-byte sequence is one replacement", "\xE2\x82z",
                   "\"\xEF\xBF\xBDz\""},
        StringCase{"overlong encoding", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        StringCase{"encoded surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        StringCase{"beyond U+10FFFF", "\xF4\x90\x80\x80",
                   "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        StringCase{"latin-1 name", "Caf\xE9", "\"Caf\xEF\xBF\xBD\""}),
    [](const auto& info) {
      std::string name;
      for (const char c : std::string(info.param.label)) {
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      }
      return name;
    });

TEST(JsonWriterTest, WritesNestedContainersCompactly) {
  std::string out;
  JsonWriter writer(out);
  writer.beginObject();
  writer.member("a", true);
  writer.key("list");
  writer.beginArray();
  writer.beginObject();
  writer.endObject();
  writer.unsignedNumber(4294967295u);
  writer.string("x");
  writer.endArray();
  writer.key("empty");
  writer.beginArray();
  writer.endArray();
  writer.endObject();
  EXPECT_EQ(out, R"({"a":true,"list":[{},4294967295,"x"],"empty":[]})");
}

TEST(Utf8Test, ValidityAndRepair) {
  EXPECT_TRUE(isValidUtf8("ação \xF0\x9F\x94\x92"));
  EXPECT_FALSE(isValidUtf8("\xFF"));
  EXPECT_EQ(toValidUtf8("ok\xFFok"), "ok\xEF\xBF\xBDok");
}

}  // namespace
}  // namespace proctor

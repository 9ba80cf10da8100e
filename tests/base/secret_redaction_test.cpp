#include "base/secret_redaction.h"

#include <gtest/gtest.h>
#include <string>

namespace proctor {
namespace {

struct RedactionCase {
  const char* label;
  std::string text;
  std::string expected;
};

// A base64 secret, and one with the characters that each encoding changes.
constexpr std::string_view kSecret = "+7bHN8sY4qVyKw3sMmoRQw==";
constexpr std::string_view kQuoted = "k3y/with \"quote\"";

class SecretRedactionTest : public ::testing::TestWithParam<RedactionCase> {};

TEST_P(SecretRedactionTest, EveryFormOfASecretIsMasked) {
  SecretRedactor secrets;
  secrets.addLasting(kSecret);
  secrets.addLasting(kQuoted);
  std::string storage;
  EXPECT_EQ(secrets.redact(GetParam().text, storage), GetParam().expected);
}

// How a server, a proxy or a library may send a secret back. The text around it stays as it was
// sent, so that a JSON body stays JSON.
INSTANTIATE_TEST_SUITE_P(
    Forms,
    SecretRedactionTest,
    ::testing::Values(
        RedactionCase{"as_is", "a " + std::string(kSecret) + " b", "a *** b"},
        RedactionCase{"base64_without_padding", "x: +7bHN8sY4qVyKw3sMmoRQw\"", "x: ***\""},
        RedactionCase{"percent_encoded", "x=k3y%2Fwith%20%22quote%22&", "x=***&"},
        RedactionCase{"percent_encoded_lower_hex", "x=k3y%2fwith%20%22quote%22", "x=***"},
        RedactionCase{"percent_encoded_mixed_case", "x=%2b7bHN8sY4qVyKw3sMmoRQw%3D%3d&y",
                      "x=***&y"},
        RedactionCase{"python_quote_keeps_slash", "k=k3y/with%20%22quote%22", "k=***"},
        RedactionCase{"form_encoded", "x=k3y%2Fwith+%22quote%22", "x=***"},
        RedactionCase{"json_escaped", R"({"k":"k3y\/with \"quote\""})", R"({"k":"***"})"},
        RedactionCase{"json_escaped_slash_as_is", R"({"k":"k3y/with \"quote\""})",
                      R"({"k":"***"})"},
        RedactionCase{"json_unicode_escape_of_ordinary_letters",
                      R"({"k":"\u002B\u0037bHN8sY4qVyKw3sMmoRQw\u003d\u003D","n":1})",
                      R"({"k":"***","n":1})"},
        RedactionCase{"dotnet_default_escaping", R"({"k":"\u002B7bHN8sY4qVyKw3sMmoRQw=="})",
                      R"({"k":"***"})"},
        RedactionCase{"html_character_references",
                      "<p>&#43;7bHN8sY4qVyKw3sMmoRQw&#x3D;&equals;</p>", "<p>***</p>"},
        RedactionCase{"base64", "v=KzdiSE44c1k0cVZ5S3czc01tb1JRdz09;", "v=***;"},
        RedactionCase{"base64_without_its_padding", "v=KzdiSE44c1k0cVZ5S3czc01tb1JRdz09", "v=***"},
        // "proctoring:" + the secret, as a Basic authorization carries it.
        RedactionCase{
            "base64_inside_a_longer_text",
            "Basic cHJvY3RvcmluZzorN2JITjhzWTRxVnlLdzNzTW1vUlF3PT0=", "Basic cHJvY3RvcmluZzo***0="},
        RedactionCase{"hex", "2b3762484e387359347156794b7733734d6d6f5251773d3d", "***"},
        RedactionCase{"hex_upper_case", "<2B3762484E387359347156794B7733734D6D6F5251773D3D>",
                      "<***>"},
        RedactionCase{"split_by_a_line_break", "\"+7bHN8sY4q\r\nVyKw3sMmoRQw==\"\nnext",
                      "\"***\"\nnext"},
        RedactionCase{"split_by_an_escaped_line_break", R"({"k":"+7bHN8sY4q\nVyKw3sMmoRQw=="})",
                      R"({"k":"***"})"},
        RedactionCase{"twice_back_to_back", std::string(kQuoted) + std::string(kQuoted), "******"},
        RedactionCase{"a_part_is_no_secret", "k3y/with", "k3y/with"},
        RedactionCase{"an_escape_that_is_not_one", R"(50% off \q &nbsp; &#xZZ;)",
                      R"(50% off \q &nbsp; &#xZZ;)"},
        RedactionCase{"nothing", "", ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(SecretRedactorTest, SecretsTooShortToMaskAreNotMasked) {
  SecretRedactor secrets;
  secrets.addLasting("e");
  secrets.addRecent("1234567");
  std::string storage;
  EXPECT_EQ(secrets.redact("Update process list 1234567", storage), "Update process list 1234567");
}

// A long body is read only as far as a line quotes it; what is returned stops before any
// secret that could run past what was read.
TEST(SecretRedactorTest, APrefixIsRedactedUpToWhereNoSecretCanRunPastIt) {
  SecretRedactor secrets;
  secrets.addLasting(kSecret);
  const std::string text = std::string(100, 'x') + std::string(kSecret) + std::string(100, 'y');
  std::string storage;
  const auto whole = secrets.redactPrefix(text, text.size(), storage);
  EXPECT_EQ(whole.text, std::string(100, 'x') + "***" + std::string(100, 'y'));
  EXPECT_EQ(whole.inputBytes, text.size());
  // The window ends inside the secret: nothing of it is returned.
  const auto cut = secrets.redactPrefix(text, 110, storage);
  EXPECT_LE(cut.inputBytes, 100u);
  EXPECT_EQ(cut.text, text.substr(0, cut.inputBytes));
  const auto past = secrets.redactPrefix(text, 200, storage);
  EXPECT_EQ(past.text.substr(0, 103), std::string(100, 'x') + "***");
  EXPECT_EQ(past.text.find("+7bHN"), std::string_view::npos);
}

TEST(SecretRedactorTest, ATextWithoutSecretsIsReturnedAsItIs) {
  SecretRedactor secrets;
  secrets.addLasting("4f2c7e0a-1b3d-4c5e-8f90-a1b2c3d4e5f6");
  const std::string text = "Request returned with status: 404 and data: x)";
  std::string storage;
  EXPECT_EQ(secrets.redact(text, storage).data(), text.data());
}

TEST(SecretRedactorTest, KeepsTheMostRecentTokens) {
  SecretRedactor secrets;
  for (std::size_t i = 0; i <= SecretRedactor::kRecentSecrets; ++i) {
    secrets.addRecent("token-" + std::to_string(i) + ".");
  }
  std::string storage;
  EXPECT_EQ(secrets.redact("token-0.", storage), "token-0.");
  EXPECT_EQ(secrets.redact("token-1.", storage), "***");
  EXPECT_EQ(secrets.redact("token-64.", storage), "***");
}

}  // namespace
}  // namespace proctor

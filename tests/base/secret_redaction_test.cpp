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

// A secret with the characters that each encoding changes.
constexpr std::string_view kSecret = "k3y/with \"quote\"";

class SecretRedactionTest : public ::testing::TestWithParam<RedactionCase> {};

TEST_P(SecretRedactionTest, EveryFormOfASecretIsMasked) {
  SecretRedactor secrets;
  secrets.addLasting(kSecret);
  std::string storage;
  EXPECT_EQ(secrets.redact(GetParam().text, storage), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Forms,
    SecretRedactionTest,
    ::testing::Values(
        RedactionCase{"as_is", "a " + std::string(kSecret) + " b", "a *** b"},
        RedactionCase{"percent_encoded", "x=k3y%2Fwith%20%22quote%22&", "x=***&"},
        RedactionCase{"percent_encoded_lower_hex", "x=k3y%2fwith%20%22quote%22", "x=***"},
        RedactionCase{"form_encoded", "x=k3y%2Fwith+%22quote%22", "x=***"},
        RedactionCase{"json_escaped", R"({"k":"k3y\/with \"quote\""})", R"({"k":"***"})"},
        RedactionCase{"json_escaped_slash_as_is", R"({"k":"k3y/with \"quote\""})",
                      R"({"k":"***"})"},
        RedactionCase{"twice_back_to_back", std::string(kSecret) + std::string(kSecret), "******"},
        RedactionCase{"a_part_is_no_secret", "k3y/with", "k3y/with"},
        RedactionCase{"nothing", "", ""}),
    [](const auto& info) { return std::string(info.param.label); });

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

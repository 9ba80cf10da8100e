// Decoding of the token, rule and registry replies, and the registration body.
#include "policy/records_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <string_view>

#include "support/failure_text.h"

namespace proctor {
namespace {

using testing::failureText;
using ::testing::HasSubstr;
using ::testing::Not;

struct TokenCase {
  std::string_view name;
  std::string_view json;
  bool decodes;
  std::string_view errorPart{};
};

// Keycloak's client-credentials reply, which carries no refresh token.
constexpr std::string_view kKeycloakReply =
    R"({"access_token":"eyJhbGciOi.eyJzdWIi.c2lnbmF0dXJl","expires_in":300,)"
    R"("refresh_expires_in":0,"token_type":"Bearer","not-before-policy":0,"scope":"profile"})";

constexpr TokenCase kTokenCases[] = {
    {"all three keys", R"({"access_token":"abc","refresh_expires_in":1800,"refresh_token":"r"})",
     true},
    {"standard reply without refresh token", kKeycloakReply, true},
    {"access token alone", R"({"access_token":"abc"})", true},
    {"null optionals", R"({"access_token":"abc","refresh_expires_in":null,"refresh_token":null})",
     true},
    {"missing access token", R"({"refresh_expires_in":1,"refresh_token":"r"})", false,
     "access_token is missing"},
    {"identity provider error body", R"({"error":"invalid_client"})", false, "missing"},
    {"access token not a string", R"({"access_token":12})", false, "not a string"},
    {"null access token", R"({"access_token":null})", false, "not a string"},
    {"empty access token", R"({"access_token":""})", false, "empty"},
    {"token with CR LF", R"({"access_token":"abc\r\nX-Injected: 1"})", false, "visible ASCII"},
    {"token with a space", R"({"access_token":"abc def"})", false, "visible ASCII"},
    {"token with non-ASCII", R"({"access_token":"abc\u00e9"})", false, "visible ASCII"},
    {"refresh_expires_in negative", R"({"access_token":"a","refresh_expires_in":-1})", false,
     "unsigned 32-bit"},
    {"refresh_expires_in too large", R"({"access_token":"a","refresh_expires_in":4294967296})",
     false, "unsigned 32-bit"},
    {"refresh_token wrong type", R"({"access_token":"a","refresh_token":5})", false,
     "not a string"},
    {"array instead of object", R"([{"access_token":"a"}])", false, "not a JSON object"},
    {"not JSON", "<html>", false, "not JSON"},
    {"empty body", "", false, "not JSON"},
};

TEST(DecodeTokenTest, Table) {
  for (const auto& testCase : kTokenCases) {
    SCOPED_TRACE(testCase.name);
    const Result<Token> decoded = decodeToken(testCase.json);
    EXPECT_EQ(decoded.ok(), testCase.decodes);
    if (!testCase.decodes) {
      EXPECT_THAT(failureText(decoded, FailureKind::decode),
                  HasSubstr(std::string(testCase.errorPart)));
    }
  }
}

TEST(DecodeTokenTest, KeepsTheTokenExactlyAsReceivedAndTheOptionals) {
  const auto full =
      decodeToken(R"({"access_token":"  x"})");  // leading spaces are not visible ASCII
  EXPECT_FALSE(full.ok());
  const auto decoded =
      decodeToken(R"({"access_token":"a.b-c_~+/=","refresh_expires_in":1800,"refresh_token":"r"})");
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->access_token, "a.b-c_~+/=");
  EXPECT_EQ(decoded->refresh_expires_in, 1800u);
  EXPECT_EQ(decoded->refresh_token, "r");
  const auto bare = decodeToken(kKeycloakReply);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->refresh_expires_in, 0u);
  EXPECT_EQ(bare->refresh_token, std::nullopt);
}

// As most JSON readers do, and as the service's other clients therefore see the reply.
TEST(DecodeRecordsTest, TheLastOccurrenceOfAKeyCounts) {
  const auto token = decodeToken(R"({"access_token":"first","access_token":"last"})");
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(token->access_token, "last");
  EXPECT_FALSE(decodeToken(R"({"access_token":"first","access_token":null})").ok());

  const auto rules = decodeProcesses(
      R"([{"id":1,"processName":"Chess","softwareName":"Chess","processName":"Mail"}])");
  ASSERT_TRUE(rules.ok());
  EXPECT_EQ(rules->front().processName, "Mail");

  const auto registry = decodeDeviceRegistries(
      R"([{"brand":"A","model":"M","vendorId":"1","deviceId":"2","approved":true,)"
      R"("approved":false}])");
  ASSERT_TRUE(registry.ok());
  EXPECT_FALSE(registry->front().approved);
}

TEST(DecodeTokenTest, ErrorNeverQuotesTheReply) {
  for (const std::string_view json :
       {R"({"access_token":"secret-token value"})", R"({"access_token":"secret\n"})",
        R"({"access_token":"secret-token","refresh_expires_in":"x"})", "secret-token"}) {
    const auto decoded = decodeToken(json);
    ASSERT_FALSE(decoded.ok());
    EXPECT_THAT(failureText(decoded, FailureKind::decode), Not(HasSubstr("secret")));
  }
}

struct ProcessCase {
  std::string_view name;
  std::string_view json;
  std::optional<std::size_t> count;  // none: does not decode
  std::string_view errorPart{};
};

constexpr ProcessCase kProcessCases[] = {
    {"empty array", "[]", 0},
    {"two rules",
     R"([{"id":1,"processName":"Chess","softwareName":"Chess Inc"},)"
     R"({"id":2,"processName":"Mail","softwareName":"Mailer"}])",
     2},
    {"extra keys dropped",
     R"([{"id":1,"processName":"a","softwareName":"b","description":"d","extra":[1,2]}])", 1},
    {"zero id and empty names", R"([{"id":0,"processName":"","softwareName":""}])", 1},
    {"id as a whole number with a fraction", R"([{"id":7.0,"processName":"a","softwareName":"b"}])",
     1},
    {"largest id", R"([{"id":4294967295,"processName":"a","softwareName":"b"}])", 1},
    {"one element lacks softwareName",
     R"([{"id":1,"processName":"a","softwareName":"b"},{"id":2,"processName":"c"}])", std::nullopt,
     "element 1: key softwareName is missing"},
    {"id too large", R"([{"id":4294967296,"processName":"a","softwareName":"b"}])", std::nullopt,
     "element 0: key id is not an unsigned 32-bit integer"},
    {"negative id", R"([{"id":-1,"processName":"a","softwareName":"b"}])", std::nullopt,
     "unsigned 32-bit"},
    {"fractional id", R"([{"id":1.5,"processName":"a","softwareName":"b"}])", std::nullopt,
     "unsigned 32-bit"},
    {"id as text", R"([{"id":"1","processName":"a","softwareName":"b"}])", std::nullopt,
     "unsigned 32-bit"},
    {"null processName", R"([{"id":1,"processName":null,"softwareName":"b"}])", std::nullopt,
     "processName is not a string"},
    {"element not an object", R"([1])", std::nullopt, "element 0: not an object"},
    {"top level object", R"({"id":1,"processName":"a","softwareName":"b"})", std::nullopt,
     "not a JSON array"},
    {"truncated", R"([{"id":1,)", std::nullopt, "not JSON"},
    {"empty body", "", std::nullopt, "not JSON"},
};

TEST(DecodeProcessesTest, Table) {
  for (const auto& testCase : kProcessCases) {
    SCOPED_TRACE(testCase.name);
    const auto decoded = decodeProcesses(testCase.json);
    ASSERT_EQ(decoded.ok(), testCase.count.has_value())
        << failureText(decoded, FailureKind::decode);
    if (testCase.count) {
      EXPECT_EQ(decoded->size(), *testCase.count);
    } else {
      EXPECT_THAT(failureText(decoded, FailureKind::decode),
                  HasSubstr(std::string(testCase.errorPart)));
    }
  }
}

TEST(DecodeProcessesTest, KeepsTheReplyOrderAndValues) {
  const auto decoded =
      decodeProcesses(R"([{"id":2,"processName":"Zeta \u00e9","softwareName":"Z"},)"
                      R"({"id":1,"processName":"Alpha","softwareName":"A"}])");
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.value(),
            (std::vector<ForbiddenProcessRule>{{2, "Zeta \xC3\xA9", "Z"}, {1, "Alpha", "A"}}));
}

struct RegistryCase {
  std::string_view name;
  std::string_view json;
  bool decodes;
  std::string_view errorPart{};
};

constexpr RegistryCase kRegistryCases[] = {
    {"all keys",
     R"([{"id":3,"brand":"b","model":"m","vendorId":"A1","deviceId":"B2","deviceType":"USB",)"
     R"("deviceWebName":"w","approved":true,"machineIdentification":"MacOSX"}])",
     true},
    {"required keys only",
     R"([{"brand":"b","model":"m","vendorId":"A1","deviceId":"B2","approved":false}])", true},
    {"null optionals",
     R"([{"id":null,"brand":"b","model":"m","vendorId":"A1","deviceId":"B2","deviceType":null,)"
     R"("deviceWebName":null,"approved":false,"machineIdentification":null}])",
     true},
    {"extra keys",
     R"([{"brand":"b","model":"m","vendorId":"A","deviceId":"B","approved":true,)"
     R"("createdAt":"2024-01-01","owner":{"name":"x"}}])",
     true},
    {"id zero", R"([{"id":0,"brand":"","model":"","vendorId":"","deviceId":"","approved":false}])",
     true},
    {"missing approved", R"([{"brand":"b","model":"m","vendorId":"A1","deviceId":"B2"}])", false,
     "key approved is missing"},
    {"approved as text",
     R"([{"brand":"b","model":"m","vendorId":"A","deviceId":"B","approved":"true"}])", false,
     "approved is not a boolean"},
    {"vendorId as number",
     R"([{"brand":"b","model":"m","vendorId":1,"deviceId":"B","approved":true}])", false,
     "vendorId is not a string"},
    {"missing brand", R"([{"model":"m","vendorId":"A","deviceId":"B","approved":true}])", false,
     "brand is missing"},
    {"negative id",
     R"([{"id":-5,"brand":"b","model":"m","vendorId":"A","deviceId":"B","approved":true}])", false,
     "id is not an unsigned 32-bit integer"},
    {"id too large",
     R"([{"id":4294967296,"brand":"b","model":"m","vendorId":"A","deviceId":"B","approved":true}])",
     false, "unsigned 32-bit"},
    {"deviceType wrong type",
     R"([{"brand":"b","model":"m","vendorId":"A","deviceId":"B","approved":true,"deviceType":1}])",
     false, "deviceType is not a string"},
    {"object instead of array",
     R"({"brand":"b","model":"m","vendorId":"A","deviceId":"B","approved":true})", false,
     "not a JSON array"},
};

TEST(DecodeDeviceRegistriesTest, Table) {
  for (const auto& testCase : kRegistryCases) {
    SCOPED_TRACE(testCase.name);
    const auto decoded = decodeDeviceRegistries(testCase.json);
    EXPECT_EQ(decoded.ok(), testCase.decodes) << failureText(decoded, FailureKind::decode);
    if (!testCase.decodes) {
      EXPECT_THAT(failureText(decoded, FailureKind::decode),
                  HasSubstr(std::string(testCase.errorPart)));
    }
  }
}

TEST(DecodeDeviceRegistriesTest, AbsentAndNullOptionalsAreNone) {
  const auto decoded = decodeDeviceRegistries(
      R"([{"id":null,"brand":"b","model":"m","vendorId":"A1","deviceId":"B2","approved":true},)"
      R"({"id":9,"brand":"c","model":"n","vendorId":"C","deviceId":"D","deviceType":"USB",)"
      R"json("deviceWebName":"Head(C:D)","approved":false,"machineIdentification":"MacOSX"}])json");
  ASSERT_TRUE(decoded.ok());
  ASSERT_EQ(decoded->size(), 2u);
  const DeviceRegistryEntry& first = decoded.value()[0];
  EXPECT_EQ(first.id, std::nullopt);
  EXPECT_EQ(first.deviceType, std::nullopt);
  EXPECT_EQ(first.deviceWebName, std::nullopt);
  EXPECT_EQ(first.machineIdentification, std::nullopt);
  EXPECT_TRUE(first.approved);
  const DeviceRegistryEntry& second = decoded.value()[1];
  EXPECT_EQ(second.id, 9u);
  EXPECT_EQ(second.deviceType, "USB");
  EXPECT_EQ(second.deviceWebName, "Head(C:D)");
  EXPECT_EQ(second.machineIdentification, "MacOSX");
}

TEST(EncodeRegistrationTest, WritesOneCompactElementWithoutAbsentKeys) {
  DeviceRegistryEntry record;
  record.brand = "Acme";
  record.model = "USB Audio:1234:5678";
  record.vendorId = "1234";
  record.deviceId = "5678";
  record.deviceType = "USB";
  record.deviceWebName = "Headset(1234:5678)";
  record.machineIdentification = "MacOSX";
  EXPECT_EQ(encodeRegistration(record),
            R"([{"brand":"Acme","model":"USB Audio:1234:5678","vendorId":"1234","deviceId":"5678",)"
            R"json("deviceType":"USB","deviceWebName":"Headset(1234:5678)","approved":false,)json"
            R"("machineIdentification":"MacOSX"}])");
}

TEST(EncodeRegistrationTest, IdOnlyWhenPresentApprovedAlways) {
  DeviceRegistryEntry bare;
  bare.deviceWebName.reset();
  EXPECT_EQ(encodeRegistration(bare),
            R"([{"brand":"","model":"","vendorId":"","deviceId":"","approved":false}])");
  DeviceRegistryEntry withId;
  withId.id = 0;
  withId.approved = true;
  EXPECT_EQ(encodeRegistration(withId),
            R"([{"id":0,"brand":"","model":"","vendorId":"","deviceId":"","deviceWebName":"",)"
            R"("approved":true}])");
}

TEST(EncodeRegistrationTest, RoundTripsThroughTheDecoder) {
  DeviceRegistryEntry record;
  record.id = 42;
  record.brand = "Quote \" and \\ and \n";
  record.model = "Caf\xC3\xA9";
  record.vendorId = "A1";
  record.deviceId = "B2";
  record.deviceType = "Bluetooth";
  record.deviceWebName = "x(bluetooth)";
  const auto decoded = decodeDeviceRegistries(encodeRegistration(record));
  ASSERT_TRUE(decoded.ok()) << failureText(decoded, FailureKind::decode);
  EXPECT_EQ(decoded->front(), record);
}

}  // namespace
}  // namespace proctor

/*
 * Compares the JSON lines built for log and application messages with literals, so a changed key,
 * key order or escape fails a test. The encoding cases call encodeJson directly; the other tests
 * go through sendLog and sendMessage and read the lines back from a CapturedOutput made before the
 * first send. That second path also covers masking, which needs the secret entered in logSecrets()
 * before the message is sent.
 */
#include "host/messages.h"

#include <gtest/gtest.h>

#include "base/secret_redaction.h"
#include "support/captured_output.h"

namespace proctor {
namespace {

// The name holds double quotes, a line feed and a non-ASCII letter: the expected text escapes the
// first two and keeps the letter as it is. The vendor id stays in upper case although
// deviceWebName spells it in lower case.
MessageDevice headset() {
  return MessageDevice{.unmanagedId = "alsa_output.usb-Acme",
                       .name = "Fone \"Pro\"\nSaída",
                       .shortName = "Acme",
                       .id = "73",
                       .isActive = true,
                       .isAuthorized = false,
                       .vendorId = "0D8C",
                       .productId = "0014",
                       .deviceWebName = "Fone (0d8c:0014)"};
}

TEST(MessagesTest, EncodesEveryRecordAsOneCompactLine) {
  struct Case {
    std::string encoded;
    std::string expected;
  };
  // The raw strings need the json delimiter because a value such as "Fone (0d8c:0014)" holds the
  // two characters that would end a plain raw string. Inside them \n is a backslash and a letter,
  // as on the wire. The cases also fix that empty lists become [], that a default status reads
  // "none", that repeated processes are both kept, and that displayCount is written as "count"
  // within "displays".
  const Case cases[] = {
      {encodeJson(MessageLog{{"Starting proctoring...", LogLevel::info}}),
       R"json({"type":"log.message","data":{"message":"Starting proctoring...","level":"info"}})json"},
      {encodeJson(MessageLog{{"", LogLevel::debug}}),
       R"json({"type":"log.message","data":{"message":"","level":"debug"}})json"},
      {encodeJson(MessageLog{{"a\nb", LogLevel::warn}}),
       R"json({"type":"log.message","data":{"message":"a\nb","level":"warn"}})json"},
      {encodeJson(MessageLog{{"x", LogLevel::error}}),
       R"json({"type":"log.message","data":{"message":"x","level":"error"}})json"},
      {encodeJson(MessageApp<MessageDevices>{}),
       R"json({"type":"app.message","data":{"type":"available-devices","payload":[]}})json"},
      {encodeJson(MessageApp<MessageProcessList>{}),
       R"json({"type":"app.message","data":{"type":"forbidden-program","payload":[]}})json"},
      {encodeJson(MessageApp<MessageCurrentPath>{{"/tmp"}}),
       R"json({"type":"app.message","data":{"type":"current-path","payload":"\/tmp"}})json"},
      {encodeJson(MessageApp<MessageCurrentVersion>{{"0.1.0"}}),
       R"json({"type":"app.message","data":{"type":"current-version","payload":"0.1.0"}})json"},
      {encodeJson(MessageApp<MessageDeviceStatus>{{headset()}}),
       R"json({"type":"app.message","data":{"type":"device-status","payload":{)json"
       R"json("unmanagedId":"alsa_output.usb-Acme","name":"Fone \"Pro\"\nSaída","shortName":"Acme",)json"
       R"json("id":"73","isActive":true,"isAuthorized":false,"vendorId":"0D8C","productId":"0014",)json"
       R"json("deviceWebName":"Fone (0d8c:0014)"}}})json"},
      {encodeJson(MessageApp<MessageProcessList>{
           {{{"Chess", true, false, "4242"}, {"Chess", true, false, "4242"}}}}),
       R"json({"type":"app.message","data":{"type":"forbidden-program","payload":[)json"
       R"json({"name":"Chess","isActive":true,"isAuthorized":false,"id":"4242"},)json"
       R"json({"name":"Chess","isActive":true,"isAuthorized":false,"id":"4242"}]}})json"},
      {encodeJson(MessageApp<MessageEnvironmentStatus>{{EnvironmentStatus{
           .virtualMachine = {Verdict::detected, {"The processor reports a hypervisor: bhyve"}},
           .remoteAccess = {},
           .screenCapture = {Verdict::unknown, {"X11 session"}},
           .displays = {Verdict::suspected, {"eDP-1: built-in", "HDMI-A-1: external"}},
           .displayCount = 2,
           .agent = {}}}}),
       R"json({"type":"app.message","data":{"type":"environment-status","payload":{)json"
       R"json("virtualMachine":{"verdict":"detected","evidence":["The processor reports a )json"
       R"json(hypervisor: bhyve"]},"remoteAccess":{"verdict":"none","evidence":[]},)json"
       R"json("screenCapture":{"verdict":"unknown","evidence":["X11 session"]},)json"
       R"json("displays":{"verdict":"suspected","count":2,"evidence":["eDP-1: built-in",)json"
       R"json("HDMI-A-1: external"]},"agent":{"verdict":"none","evidence":[]}}}})json"},
  };
  for (const auto& [encoded, expected] : cases) {
    EXPECT_EQ(encoded, expected);
    // One record must stay on one line for a reader that splits at line feeds. The inputs "a\nb"
    // and the headset's name would break this if their line feeds were not escaped.
    EXPECT_EQ(encoded.find('\n'), std::string::npos);
  }
}

TEST(OutputTest, SendLogWritesOneLogLinePerCallWhateverTheLevel) {
  testing::CapturedOutput output;
  sendLog("first", LogLevel::debug);
  sendMessage(MessageApp<MessageCurrentVersion>{{"0.1.0"}});
  sendLog("last", LogLevel::error);

  // The lines must come in call order with the application message between the two logs, and the
  // debug line must not be filtered out.
  EXPECT_EQ(output.lines(),
            (std::vector<std::string>{
                R"({"type":"log.message","data":{"message":"first","level":"debug"}})",
                R"({"type":"app.message","data":{"type":"current-version","payload":"0.1.0"}})",
                R"({"type":"log.message","data":{"message":"last","level":"error"}})"}));
}

// An application's name is the candidate's to choose: one holding the API key, in any spelling,
// is masked in the report as in a log line, and the line stays JSON.
TEST(MessagesTest, AReportIsMaskedLikeALogLine) {
  const std::string key = "5d0e9c4b-reported-key-4f1a";
  // The key has to be known before the first send, since masking is applied to what is sent
  // afterwards.
  logSecrets().addLasting(key);
  testing::CapturedOutput output;
  // The first name holds the key as it is. The second writes its leading 5 as %35, and the whole
  // escape must vanish with the rest: "Notes ***", with no "%3" left in front.
  sendMessage(MessageApp<MessageProcessList>{
      {{{key + " Notes", true, false, "41"},
        {"Notes %35d0e9c4b-reported-key-4f1a", true, false, "42"}}}});
  // A report without the key must pass unchanged, which shows that masking does not touch ordinary
  // names.
  sendMessage(MessageApp<MessageProcessList>{{{{"Chess", true, false, "43"}}}});
  EXPECT_EQ(output.lines(),
            (std::vector<std::string>{
                R"({"type":"app.message","data":{"type":"forbidden-program","payload":[)"
                R"({"name":"*** Notes","isActive":true,"isAuthorized":false,"id":"41"},)"
                R"({"name":"Notes ***","isActive":true,"isAuthorized":false,"id":"42"}]}})",
                R"({"type":"app.message","data":{"type":"forbidden-program","payload":[)"
                R"({"name":"Chess","isActive":true,"isAuthorized":false,"id":"43"}]}})"}));
}

}  // namespace
}  // namespace proctor

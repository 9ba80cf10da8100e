/*
 * Drives an agent wired to fakes with JSON lines on its input and checks the application messages
 * and log lines it writes, order included. Two threads matter: a reader handles input lines by
 * itself, while work queued for the main thread runs when a test calls
 * `m_agent.queue.runPending()`. A typical test sets up the fakes, starts the agent, clears the
 * captured output, sends lines, then waits for the reader or runs the queue before it looks at the
 * result. A `hello` line changes the contract: unusable lines that are ignored without it are
 * answered with `rejected` after it.
 */
#include "host/stdio_manager.h"

#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

#include "support/captured_output.h"
#include "support/host/controller_over_fakes.h"
#include "support/test_time.h"

namespace proctor {
namespace {

using namespace std::chrono_literals;
using testing::application;
using testing::LogLine;

// The uid is derived from the id, so 2 gives "alsa_output.pci-2" and devices with different ids
// never share a uid. The built-in transport matters too: ProfileSwitchTest lists these speakers
// beside a USB headset and expects one registry query in total.
AudioDeviceReadings speakers(std::uint32_t id, std::string name) {
  return {.objectId = id,
          .uid = "alsa_output.pci-" + std::to_string(id),
          .name = std::move(name),
          .transportCode = kTransportBuiltIn,
          .manufacturer = "Intel"};
}

// The controller over the fake facilities; the test's thread plays the main thread.
class StdioManagerTest : public ::testing::Test {
 protected:
  void start(DeviceRegistryClient* registry = nullptr) { m_agent.start(registry); }

  // A failed ASSERT leaves only this helper, not the test that called it, so the test runs on and
  // usually fails again in its next wait.
  void send(std::string_view line) { ASSERT_TRUE(m_agent.send(line)); }

  // Sends `line`, then a query whose answer marks that the reader has handled `line`, and
  // forgets everything written up to that answer.
  void sendAndSettle(std::string_view line) {
    // Clearing first keeps the answer to an earlier version query from ending the wait below too
    // soon.
    m_output.clear();
    send(line);
    // This query is answered without the main thread's queue being run. Whatever `line` queued for
    // the main thread is therefore still pending on return, and a test that needs it done must
    // call `runPending()` itself.
    send(R"({"type":"app.message","data":{"type":"current-version"}})");
    // The last message is tested rather than a count, because `line` may cause none, one or
    // several messages of its own before the marker.
    waitFor([&] {
      // One snapshot serves both checks below, since the reader may write another message between
      // two calls.
      const auto types = appMessageTypes();
      return !types.empty() && types.back() == "current-version";
    });
    m_output.clear();
  }

  // Polls from the test's thread and does not run the agent's queue, so a condition that depends
  // on queued main-thread work times out after 10 s unless `condition` runs the queue. The
  // captured output is read afresh on each round.
  void waitFor(const std::function<bool()>& condition) {
    const auto deadline = testing::deadlineAfter(10s);
    while (!condition()) {
      // On a timeout the fatal failure returns from waitFor alone; code after the wait still
      // executes and must not take the condition for granted.
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "timed out";
      std::this_thread::sleep_for(1ms);
    }
  }

  std::vector<std::string> appMessages() const { return m_output.appMessages(); }

  // The command-level `type` of each application message, in order.
  std::vector<std::string> appMessageTypes() const {
    std::vector<std::string> types;
    simdjson::dom::parser parser;
    for (const auto& line : appMessages()) {
      // The view points into the parser's buffers, which the next parse reuses, so each type is
      // copied into its own string. A message without a string at `data.type` makes the conversion
      // throw and fails the test.
      types.emplace_back(std::string_view(parser.parse(line)["data"]["type"]));
    }
    return types;
  }

  // Each line as its log text or, for an application message, "app: " and its type; the
  // reader's echo of each input object left out.
  std::vector<std::string> conversation() const {
    std::vector<std::string> entries;
    simdjson::dom::parser parser;
    for (const auto& line : m_output.lines()) {
      // Both kinds of line share one envelope: `type` tells them apart, and a log line carries its
      // text at `data.message`.
      simdjson::dom::element element = parser.parse(line);
      if (std::string_view(element["type"]) == "app.message") {
        entries.push_back("app: " + std::string(std::string_view(element["data"]["type"])));
        continue;
      }
      std::string_view text = element["data"]["message"];
      // `rfind` from position 0 can match only at the start, which makes this a prefix test; a log
      // line that has the same words further on is kept.
      if (text.rfind("Input received from stdin: ", 0) != 0) {
        entries.emplace_back(text);
      }
    }
    return entries;
  }

  // Declared before the agent, so it is constructed first and destroyed last and covers the
  // agent's whole life, output during construction and shutdown included.
  testing::CapturedOutput m_output;
  // The text given here is the version the agent reports, which is why expected answers contain
  // "9.9.9".
  testing::ControllerOverFakes m_agent{"9.9.9"};
};

// Covers the time before a `connected` command: changes of the list and of the default produce log
// lines but no application messages, while the three queries already get answers.
TEST_F(StdioManagerTest, BeforeConnectedOnlyQueriesAreAnsweredAndListChangesAreLogged) {
  m_agent.library.addDevice(speakers(1, "Speakers"));
  m_agent.library.setDefaultOutput(1);
  start();
  const auto texts = m_output.logTexts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Device list changed: 1"), texts.end());

  m_agent.library.plug(speakers(2, "HDMI"));
  m_agent.library.setDefaultOutput(2);
  m_agent.library.notifyDefaultOutputChanged();
  // The device changes are handled on this thread within this call, so the checks that follow need
  // no wait.
  m_agent.queue.runPending();
  EXPECT_TRUE(appMessages().empty());
  EXPECT_TRUE(m_output.logs().back().level == "debug");

  // Answers come in the order of the queries, which lets the checks below address them by index: 0
  // the devices, 1 the path, 2 the version.
  send(R"({"type":"app.message","data":{"type":"request-available-devices"}})");
  send(R"({"type":"app.message","data":{"type":"current-path"}})");
  send(R"({"type":"app.message","data":{"type":"current-version"}})");
  waitFor([&] { return appMessages().size() == 3; });

  simdjson::dom::parser parser;
  simdjson::dom::element devices = parser.parse(appMessages()[0]);
  EXPECT_EQ(std::string_view(devices["data"]["type"]), "available-devices");
  EXPECT_EQ(simdjson::dom::array(devices["data"]["payload"]).size(), 2u);
  // Parsing again invalidates the document behind `devices`, so everything needed from it has to
  // be read before this line.
  simdjson::dom::element path = parser.parse(appMessages()[1]);
  // The agent runs inside the test process, hence the test's own working directory is the expected
  // answer.
  EXPECT_EQ(std::string_view(path["data"]["payload"]), std::filesystem::current_path().string());
  // Comparing the whole line fixes the order of the keys and the absence of extra members, not
  // just the values.
  EXPECT_EQ(appMessages()[2],
            R"({"type":"app.message","data":{"type":"current-version","payload":"9.9.9"}})");
}

TEST_F(StdioManagerTest, AvailableDevicesIsAnEmptyArrayWhenNoDeviceIsListed) {
  start();
  send(R"({"type":"app.message","data":{"type":"request-available-devices"}})");
  waitFor([&] { return appMessages().size() == 1; });
  // With no device the payload is still present as `[]`, neither null nor left out, so a host can
  // iterate over it unconditionally.
  EXPECT_EQ(appMessages()[0],
            R"({"type":"app.message","data":{"type":"available-devices","payload":[]}})");
}

TEST_F(StdioManagerTest, ConnectedSendsTheDefaultDeviceThenTheProcessList) {
  // There is no rule for exactly "Chess Trainer", yet it is expected in the report, so a rule need
  // not equal the whole application name. The expected order is that of the applications (10, 11,
  // 12); going rule by rule would give 10, 12, 11.
  m_agent.rules.unallowedProcesses().set({{1, "Chess", "Chess"}, {2, "Mail", "Mail"}});
  m_agent.applications.setApplications(
      {application(10, "Chess Trainer"), application(11, "Mail"), application(12, "Chess")});
  start();
  m_output.clear();

  send(R"({"type":"app.message","data":{"type":"connected"}})");
  waitFor([&] { return appMessages().size() == 2; });

  // The two reports have a fixed order, each announced by its own log line first, so the host
  // learns of the device before the processes.
  EXPECT_EQ(conversation(),
            (std::vector<std::string>{"Proctoring stdin message received: new client connected",
                                      "Sending device list", "app: device-status",
                                      "Seding process list", "app: forbidden-program"}));
  for (const auto& log : m_output.logs()) {
    EXPECT_TRUE(log.level == "info" || log.level == "debug") << log;
  }
  // No device is listed here, and the status is sent all the same: empty texts, id "0" and both
  // flags false stand for "no default device".
  EXPECT_EQ(appMessages()[0],
            R"({"type":"app.message","data":{"type":"device-status","payload":{"unmanagedId":"",)"
            R"("name":"","shortName":"","id":"0","isActive":false,"isAuthorized":false,)"
            R"("vendorId":"","productId":"","deviceWebName":""}}})");
  // Process ids travel as JSON strings in this report, whereas the `kill-program` command takes
  // its id as a number.
  EXPECT_EQ(appMessages()[1],
            R"({"type":"app.message","data":{"type":"forbidden-program","payload":[)"
            R"({"name":"Chess Trainer","isActive":true,"isAuthorized":false,"id":"10"},)"
            R"({"name":"Mail","isActive":true,"isAuthorized":false,"id":"11"},)"
            R"({"name":"Chess","isActive":true,"isAuthorized":false,"id":"12"}]}})");
}

TEST_F(StdioManagerTest, AfterConnectedEveryPublishedDefaultAndProcessListIsReported) {
  m_agent.library.addDevice(speakers(1, "Speakers"));
  m_agent.library.setDefaultOutput(1);
  m_agent.rules.unallowedProcesses().set({{1, "Chess", "Chess"}});
  start();
  // The two reports that `connected` itself causes are dropped here, so the messages counted below
  // stem from the later changes alone.
  sendAndSettle(R"({"type":"app.message","data":{"type":"connected"}})");

  m_agent.library.plug(speakers(2, "HDMI"));
  m_agent.library.setDefaultOutput(2);
  m_agent.library.notifyDefaultOutputChanged();
  m_agent.queue.runPending();
  // This change together with the 10 s step of the fake clock accounts for the first of the two
  // `forbidden-program` messages.
  m_agent.applications.setApplications({application(10, "Chess")});
  m_agent.queue.advance(10s);
  // Publishes the list again with its present value. The expected second `forbidden-program` shows
  // that publications are passed on without comparing them with the previous one.
  m_agent.processes.processList().set(m_agent.processes.processList().get());

  EXPECT_EQ(appMessageTypes(),
            (std::vector<std::string>{"device-status", "forbidden-program", "forbidden-program"}));
  simdjson::dom::parser parser;
  simdjson::dom::element status = parser.parse(appMessages()[0]);
  EXPECT_EQ(std::string_view(status["data"]["payload"]["name"]), "HDMI");
  EXPECT_EQ(std::string_view(status["data"]["payload"]["id"]), "2");
}

TEST_F(StdioManagerTest, ConnectedMayComeAgainAndRepeatsBothReports) {
  start();
  sendAndSettle(R"({"type":"app.message","data":{"type":"connected"}})");
  // The first command's reports were cleared by `sendAndSettle`, so the two awaited messages can
  // only come from this repetition.
  send(R"({"type":"app.message","data":{"type":"connected"}})");
  waitFor([&] { return appMessages().size() == 2; });
  EXPECT_EQ(appMessageTypes(), (std::vector<std::string>{"device-status", "forbidden-program"}));
}

// The label becomes part of the test's name, so it must be unique within the suite and use only
// letters, digits and underscores. `PrintTo` is found by googletest through argument-dependent
// lookup and makes it print the label in place of the object's raw bytes.
struct IgnoredCase {
  const char* label;
  const char* line;
  friend void PrintTo(const IgnoredCase& ignored, std::ostream* out) { *out << ignored.label; }
};

class StdioManagerIgnoresTest : public StdioManagerTest,
                                public ::testing::WithParamInterface<IgnoredCase> {};

// Each line is sent without a preceding `hello`, which is the condition for silence;
// StdioManagerOptedInTest sends lines of the same kinds after one and expects `rejected`. The
// version query proves that the reader got past the line and still works.
TEST_P(StdioManagerIgnoresTest, WithoutLogOrReplyAndAnswersTheNextCommand) {
  start();
  m_output.clear();
  send(GetParam().line);
  send(R"({"type":"app.message","data":{"type":"current-version"}})");
  waitFor([&] { return appMessages().size() == 1; });
  // `conversation()` leaves out the echo of input objects, so the ignored line must add nothing
  // else: two entries remain, both from the version query.
  EXPECT_EQ(conversation(),
            (std::vector<std::string>{"Proctoring stdin message received: current version",
                                      "app: current-version"}));
}

// Each line misses being a command by one flaw. Of duplicate keys the last one counts:
// `"data":{"type":"connected"},"data":1` is read as data 1 and ignored, even though its first
// `data` alone would be a valid command. Command names are case-sensitive, so "Connected" is
// unknown.
INSTANTIATE_TEST_SUITE_P(
    Objects,
    StdioManagerIgnoresTest,
    ::testing::Values(
        IgnoredCase{"no_data", R"({"type":"app.message"})"},
        IgnoredCase{"no_type", R"({"data":{"type":"connected"}})"},
        IgnoredCase{"empty_data", R"({"type":"app.message","data":{}})"},
        IgnoredCase{"data_without_type", R"({"type":"app.message","data":{"payload":1}})"},
        IgnoredCase{"data_not_an_object", R"({"type":"app.message","data":"connected"})"},
        IgnoredCase{"last_data_not_an_object",
                    R"({"type":"app.message","data":{"type":"connected"},"data":1})"},
        IgnoredCase{"data_an_array", R"({"type":"app.message","data":[{"type":"connected"}]})"},
        IgnoredCase{"type_not_a_string", R"({"type":7,"data":{"type":"connected"}})"},
        IgnoredCase{"log_message_envelope",
                    R"({"type":"log.message","data":{"type":"current-path"}})"},
        IgnoredCase{"command_not_a_string",
                    R"({"type":"app.message","data":{"type":["connected"]}})"},
        IgnoredCase{"capitalised_command", R"({"type":"app.message","data":{"type":"Connected"}})"},
        IgnoredCase{"unknown_command",
                    R"({"type":"app.message","data":{"type":"unknown-command"}})"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(StdioManagerTest, ExtraKeysAreIgnored) {
  start();
  m_output.clear();
  send(R"({"id":3,"type":"app.message","data":{"type":"current-version","extra":true}})");
  // The wait is the whole check: had the additional members made the line unusable, no answer
  // would come and the wait would fail.
  waitFor([&] { return appMessages().size() == 1; });
}

// `payload` is pasted into the line as raw text, so a case can also smuggle in further members, as
// `1,"payload":4242` does. `terminated` holds the one process id expected to be ended, or nothing
// when no termination may be requested.
struct KillCase {
  const char* label;
  const char* payload;  // JSON text of the payload member, or empty for none
  std::optional<std::int32_t> terminated;
  friend void PrintTo(const KillCase& kill, std::ostream* out) { *out << kill.label; }
};

class StdioManagerKillTest : public StdioManagerTest,
                             public ::testing::WithParamInterface<KillCase> {};

TEST_P(StdioManagerKillTest, TerminatesOnlyAnIntegralThirtyTwoBitProcessId) {
  // Both ids are chosen to expose careless narrowing to 32 bits. 4294971538 is 2^32 + 4242 and
  // would wrap to 4242; -2147483649 would wrap to 2147483647, and 1e300 would clamp to it. With
  // these processes running, such a mistake shows up as a termination request.
  m_agent.applications.setApplications(
      {application(4242, "Chess"), application(2147483647, "Edge")});
  start();
  m_output.clear();
  // An empty payload leaves out the member altogether; "4242" yields `,"payload":4242`. The
  // leading comma belongs to the optional part so that the line stays valid JSON either way.
  const std::string payload =
      *GetParam().payload ? std::string(R"(,"payload":)") + GetParam().payload : "";
  // Termination is expected to have been requested by the time the reader answers the marker
  // query, without the main queue being run.
  sendAndSettle(R"({"type":"app.message","data":{"type":"kill-program")" + payload + "}}");

  std::vector<std::int32_t> terminated;
  for (const auto& request : m_agent.applications.terminationRequests()) {
    terminated.push_back(request.processId);
  }
  if (GetParam().terminated) {
    // The whole list is compared, so a second request for the same process would fail as well.
    EXPECT_EQ(terminated, std::vector<std::int32_t>{*GetParam().terminated});
  } else {
    EXPECT_TRUE(terminated.empty());
  }
}

// What counts is the exact value of the number, not its notation: 4242.0, 4.242e3 and 42420e-1 all
// mean 4242. Neighbouring doubles near 4242 lie about 9e-13 apart, so 4242.0000000000001 becomes
// exactly 4242 once converted; it must be refused, which a check on the double alone cannot do. An
// unrepresentable 1e400 in another member must not spoil a valid payload.
INSTANTIATE_TEST_SUITE_P(
    Payloads,
    StdioManagerKillTest,
    ::testing::Values(KillCase{"integer", "4242", 4242},
                      KillCase{"integral_float", "4242.0", 4242},
                      KillCase{"exponent", "4.242e3", 4242},
                      KillCase{"negative_exponent", "42420e-1", 4242},
                      KillCase{"fraction_a_double_rounds_away", "4242.0000000000001", std::nullopt},
                      KillCase{"beyond_double", "1e400", std::nullopt},
                      KillCase{"beyond_uint64", "18446744073709551616", std::nullopt},
                      KillCase{"last_payload_counts", R"(1,"payload":4242)", 4242},
                      KillCase{"beside_a_number_beyond_double", R"(4242.0,"big":1e400)", 4242},
                      KillCase{"largest", "2147483647", 2147483647},
                      KillCase{"fraction", "1.5", std::nullopt},
                      KillCase{"beyond_int32", "4294971538", std::nullopt},
                      KillCase{"below_int32", "-2147483649", std::nullopt},
                      KillCase{"huge_float", "1e300", std::nullopt},
                      KillCase{"beyond_int64", "18446744073709551615", std::nullopt},
                      KillCase{"string", R"("4242")", std::nullopt},
                      KillCase{"null", "null", std::nullopt},
                      KillCase{"missing", "", std::nullopt},
                      KillCase{"no_such_process", "4243", std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

// Without `hello` a kill leaves traces in the log only. The version query after it marks the end
// of its output, so a reply to the kill would appear as an additional "app:" entry.
TEST_F(StdioManagerTest, KillProgramLogsTheCommandFirstAndSendsNoReply) {
  m_agent.applications.setApplications({application(4242, "Chess")});
  start();
  m_output.clear();
  send(R"({"type":"app.message","data":{"type":"kill-program","payload":4242}})");
  send(R"({"type":"app.message","data":{"type":"current-version"}})");
  waitFor([&] { return appMessages().size() == 1; });
  EXPECT_EQ(conversation(),
            (std::vector<std::string>{
                "Proctoring stdin message received: kill program", "Killing application 4242",
                "Application found. Forcing termination",
                "Proctoring stdin message received: current version", "app: current-version"}));
}

// Knows every device as approved; answers when the test says.
class HeldRegistry final : public DeviceRegistryClient {
 public:
  // Parks the completion instead of calling it, which leaves the device's check open until
  // `answerAll()`. The returned Cancellable has no link to `m_held`: dropping it does not withdraw
  // the completion.
  Cancellable fetchDevice(const std::string&,
                          const std::string&,
                          Completion<std::optional<DeviceRegistryEntry>> completion) override {
    ++queries;
    m_held.push_back(std::move(completion));
    return {};
  }
  // Counts the call and drops the completion without calling it, so a registration would never
  // finish here.
  void addDevice(const DeviceRegistryEntry&, Completion<void>) override { ++registrations; }
  PassthroughSubject<>& requestSucceeded() override { return m_succeeded; }

  // Answers only the queries held at this moment, so it has to come after the step that causes
  // them. Each gets the same approved record. Tests run the queue afterwards to let the agent act
  // on the answers.
  void answerAll() {
    DeviceRegistryEntry record;
    // Differs from the headset's object id 2 on purpose of the checks: the host's entry is
    // expected to carry "2", so a mix-up of the two ids would be noticed.
    record.id = 7;
    record.approved = true;
    // `std::exchange` empties `m_held` before the first call. A completion that triggers another
    // query then appends to the fresh vector and cannot invalidate this loop; that query stays
    // held until the next `answerAll()`.
    for (auto& completion : std::exchange(m_held, {})) {
      completion(std::optional<DeviceRegistryEntry>(record));
    }
  }

  int queries = 0;
  int registrations = 0;

 private:
  std::vector<Completion<std::optional<DeviceRegistryEntry>>> m_held;
  PassthroughSubject<> m_succeeded;
};

// The object id is always 2, so two calls describe the same device with different readings.
// `product` becomes the first part of the model text: "USB Headset" gives "USB Headset:046D:0A44".
AudioDeviceReadings usbHeadset(std::string sinkName, std::string name, const std::string& product) {
  return {.objectId = 2,
          .uid = std::move(sinkName),
          .name = std::move(name),
          .transportCode = kTransportUsb,
          .manufacturer = "Logitech, Inc.",
          .modelUid = product + ":046D:0A44"};
}

// `after` is the full set of readings the headset has once it has switched, not a difference.
// `statuses` is the number of application messages the switch may cause, 0 or 1.
struct ProfileSwitchCase {
  const char* label;
  bool headsetIsDefault;
  AudioDeviceReadings after;
  std::size_t statuses;
  friend void PrintTo(const ProfileSwitchCase& entry, std::ostream* out) { *out << entry.label; }
};

class ProfileSwitchTest : public StdioManagerTest,
                          public ::testing::WithParamInterface<ProfileSwitchCase> {};

// The headset's card switches from analog to digital output: the layer reports new readings of
// the same device.
TEST_P(ProfileSwitchTest, HostHearsOfItOnlyWhenTheDefaultsEntryChanged) {
  HeldRegistry registry;
  m_agent.library.addDevice(speakers(1, "Speakers"));
  m_agent.library.addDevice(usbHeadset("alsa_output.usb-Logitech_USB_Headset-00.analog-stereo",
                                       "Logitech USB Headset Analog Stereo",
                                       "Logitech USB Headset"));
  m_agent.library.setDefaultOutput(GetParam().headsetIsDefault ? 2 : 1);
  start(&registry);
  // The headset's check has to end before `connected` is sent; otherwise its result would arrive
  // after the clear and be counted as a message caused by the switch.
  registry.answerAll();
  m_agent.queue.runPending();
  sendAndSettle(R"({"type":"app.message","data":{"type":"connected"}})");

  m_agent.library.change(GetParam().after);
  m_agent.queue.runPending();

  EXPECT_EQ(appMessages().size(), GetParam().statuses);
  if (GetParam().statuses == 1) {
    simdjson::dom::parser parser;
    simdjson::dom::element entry = parser.parse(appMessages()[0])["data"]["payload"];
    // The reported entry must carry the new uid while keeping id and authorization, although the
    // registry is not asked again.
    EXPECT_EQ(std::string_view(entry["unmanagedId"]), GetParam().after.uid);
    EXPECT_EQ(std::string_view(entry["id"]), "2");
    EXPECT_TRUE(bool(entry["isActive"]));
    EXPECT_TRUE(bool(entry["isAuthorized"]));
  }
  // The single query dates from the start. Treating the switch as a removal and a new arrival
  // would raise this to 2.
  EXPECT_EQ(registry.queries, 1);
  EXPECT_EQ(registry.registrations, 0);
  // Only output since `sendAndSettle` is looked at, so the list change logged at start does not
  // disturb this check.
  for (const auto& text : m_output.logTexts()) {
    EXPECT_EQ(text.find("Deleting device ID"), std::string::npos) << text;
    EXPECT_EQ(text.find("Device list changed"), std::string::npos) << text;
  }
}

// The first and last cases apply identical readings and differ only in which device is the
// default, which shows that a change to another device stays unreported.
INSTANTIATE_TEST_SUITE_P(
    Switches,
    ProfileSwitchTest,
    ::testing::Values(
        ProfileSwitchCase{"DefaultWithANewName", true,
                          usbHeadset("alsa_output.usb-Logitech_USB_Headset-00.iec958-stereo",
                                     "Logitech USB Headset Digital Stereo (IEC958)",
                                     "Logitech USB Headset"),
                          1},
        // Only the model text differs, which the host's entry does not carry.
        ProfileSwitchCase{"DefaultWithTheSameEntry", true,
                          usbHeadset("alsa_output.usb-Logitech_USB_Headset-00.analog-stereo",
                                     "Logitech USB Headset Analog Stereo",
                                     "USB Headset"),
                          0},
        ProfileSwitchCase{"NotTheDefault", false,
                          usbHeadset("alsa_output.usb-Logitech_USB_Headset-00.iec958-stereo",
                                     "Logitech USB Headset Digital Stereo (IEC958)",
                                     "Logitech USB Headset"),
                          0}),
    [](const auto& info) { return std::string(info.param.label); });

// The layer reports a device and the default that names it together (its card was read after
// the server's default changed): the previous default is cleared at once, and the new one is
// reported when its check ends.
TEST_F(StdioManagerTest, DefaultArrivingWithItsDeviceIsReportedOnceItsCheckEnds) {
  HeldRegistry registry;
  m_agent.library.addDevice(speakers(1, "Speakers"));
  m_agent.library.setDefaultOutput(1);
  start(&registry);
  sendAndSettle(R"({"type":"app.message","data":{"type":"connected"}})");

  m_agent.library.addDevice(usbHeadset("alsa_output.usb-Logitech_USB_Headset-00.analog-stereo",
                                       "Logitech USB Headset Analog Stereo",
                                       "Logitech USB Headset"));
  m_agent.library.setDefaultOutput(2);
  // Both notifications are given before the queue runs, the list change first, so the agent meets
  // the new device and the new default in a single run.
  m_agent.library.notifyDeviceListChanged({AudioDeviceRef{2}}, {});
  m_agent.library.notifyDefaultOutputChanged();
  m_agent.queue.runPending();
  // The headset's query is still held, so nothing may be sent yet; not even the loss of the old
  // default is reported by itself.
  EXPECT_TRUE(appMessages().empty());
  EXPECT_FALSE(m_agent.monitor.allAudioDevices().get().front()->active().get());

  registry.answerAll();
  m_agent.queue.runPending();
  // ASSERT rather than EXPECT, because the code below reads message 0, which would not exist if
  // this failed.
  ASSERT_EQ(appMessageTypes(), std::vector<std::string>{"device-status"});
  simdjson::dom::parser parser;
  simdjson::dom::element entry = parser.parse(appMessages()[0])["data"]["payload"];
  EXPECT_EQ(std::string_view(entry["id"]), "2");
  EXPECT_TRUE(bool(entry["isAuthorized"]));
}

// After this line the agent answers unusable lines with `rejected` and kills with their outcome.
// The request id "h" has to come back in the answer.
constexpr std::string_view kHello =
    R"({"type":"app.message","data":{"type":"hello","payload":{"protocol":2},"requestId":"h"}})";

TEST_F(StdioManagerTest, HelloSaysWhatTheAgentSupportsThenReadyFollowsOnce) {
  start();
  m_output.clear();
  send(kHello);
  // The repeated `hello` gets a full answer again, but no second `ready`: the expected order is
  // hello, ready, hello.
  send(kHello);
  waitFor([&] { return appMessages().size() == 3; });
  const std::string hello =
      R"({"type":"app.message","data":{"type":"hello","payload":{"protocol":2,"version":"9.9.9",)"
      R"("commands":["connected","request-available-devices","kill-program","current-path",)"
      R"("current-version","request-environment","hello","ping"]},"requestId":"h"}})";
  // No policy service is configured and no device is listed: ready at once, and only once.
  EXPECT_EQ(
      appMessages(),
      (std::vector<std::string>{
          hello,
          R"({"type":"app.message","data":{"type":"ready","payload":{"rules":"notConfigured"}}})",
          hello}));
}

// The parameter selects how the check ends: true unplugs the device, false lets the registry
// answer.
class ReadyTest : public StdioManagerTest, public ::testing::WithParamInterface<bool> {};

// A device listed at start ends its check when the registry answers, or when it is unplugged
// before that.
TEST_P(ReadyTest, WaitsForTheCheckOfEachDeviceListedAtStart) {
  const bool unplugged = GetParam();
  HeldRegistry registry;
  m_agent.library.addDevice(usbHeadset("alsa_output.usb-Logitech_USB_Headset-00.analog-stereo",
                                       "Logitech USB Headset Analog Stereo",
                                       "Logitech USB Headset"));
  m_agent.library.setDefaultOutput(2);
  start(&registry);
  // A `ready` sent too early could be cleared here unseen, but as it is sent only once, the final
  // check would then miss it and fail.
  sendAndSettle(kHello);
  m_agent.queue.runPending();
  EXPECT_TRUE(appMessages().empty());

  if (unplugged) {
    // The registry query stays unanswered in this branch, so `ready` must not depend on every
    // query getting its answer.
    m_agent.library.notifyDeviceListChanged({}, {AudioDeviceRef{2}});
  } else {
    registry.answerAll();
  }
  m_agent.queue.runPending();
  EXPECT_EQ(appMessageTypes(), std::vector<std::string>{"ready"});
}

INSTANTIATE_TEST_SUITE_P(CheckEnds,
                         ReadyTest,
                         ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "unplugged" : "answered"; });

TEST_F(StdioManagerTest, PingIsAnsweredOnTheMainThreadWithoutAnInfoLine) {
  start();
  // Running the queue and clearing after `hello` gets a pending `ready` out of the way, so that
  // the counts below concern the ping and the version query alone.
  sendAndSettle(kHello);
  m_agent.queue.runPending();
  m_output.clear();
  send(R"({"type":"app.message","data":{"type":"ping","requestId":"p1"}})");
  send(R"({"type":"app.message","data":{"type":"current-version"}})");
  waitFor([&] { return appMessages().size() == 1; });
  // The reader has handled the ping; its answer waits for the main thread.
  EXPECT_EQ(appMessageTypes(), std::vector<std::string>{"current-version"});
  // The pong is written during this call, after the answer to a query that was sent later. A host
  // therefore has to match replies by request id, not by order.
  m_agent.queue.runPending();
  // The version query has its "message received" line, the ping has none.
  EXPECT_EQ(conversation(),
            (std::vector<std::string>{"Proctoring stdin message received: current version",
                                      "app: current-version", "app: pong"}));
  EXPECT_EQ(appMessages().back(),
            R"({"type":"app.message","data":{"type":"pong","requestId":"p1"}})");
}

// Holds `std::string` members where the other case types use plain pointers, because some lines
// and replies are put together at run time.
struct OptedInCase {
  const char* label;
  std::string line;
  // The one application message the line gets.
  std::string reply;
  friend void PrintTo(const OptedInCase& entry, std::ostream* out) { *out << entry.label; }
};

class StdioManagerOptedInTest : public StdioManagerTest,
                                public ::testing::WithParamInterface<OptedInCase> {};

TEST_P(StdioManagerOptedInTest, EveryLineGetsItsReplyWithItsRequestId) {
  // Gives the `kill_ended` case a process to end; 4243 is absent, so that id yields "notRunning"
  // and an empty name.
  m_agent.applications.setApplications({application(4242, "Chess")});
  start();
  sendAndSettle(kHello);
  m_agent.queue.runPending();
  m_output.clear();
  send(GetParam().line);
  send(R"({"type":"app.message","data":{"type":"current-version","requestId":"last"}})");
  // Two messages are awaited, the tested reply and the marker with id "last". A line that got no
  // reply would leave one message and time out.
  waitFor([&] { return appMessages().size() == 2; });
  EXPECT_EQ(appMessages()[0], GetParam().reply);
}

// Builds the expected line by plain concatenation without escaping, so `message` must already be
// JSON-escaped, as the `\"` in the notACommand cases shows. An empty `requestId` leaves the member
// out, as expected when the line had no usable id.
std::string rejected(std::string_view command,
                     std::string_view reason,
                     std::string_view message,
                     std::string_view requestId) {
  std::string line = R"({"type":"app.message","data":{"type":"rejected","payload":{"command":")";
  line.append(command).append(R"(","reason":")").append(reason);
  line.append(R"(","message":")").append(message).append(R"("})");
  if (!requestId.empty()) {
    line.append(R"(,"requestId":")").append(requestId).append("\"");
  }
  // The payload object was closed with the message above; these braces close `data` and then the
  // line's outer object.
  return line + "}}";
}

// An invalid request id rejects the whole command and is not echoed: `current-path` with id 5 gets
// no path. The limit is 128 bytes, so 129 times 'x' is the shortest id that is too long. An
// unknown command's name comes back as it was sent. A bare 42 is valid JSON yet counts as
// malformed, while an array around a command is reported as notACommand.
INSTANTIATE_TEST_SUITE_P(
    Lines,
    StdioManagerOptedInTest,
    ::testing::Values(
        OptedInCase{
            "query_with_id",
            R"({"type":"app.message","data":{"type":"current-version","requestId":"v1"}})",
            R"({"type":"app.message","data":{"type":"current-version","payload":"9.9.9","requestId":"v1"}})"},
        OptedInCase{
            "query_without_id", R"({"type":"app.message","data":{"type":"current-version"}})",
            R"({"type":"app.message","data":{"type":"current-version","payload":"9.9.9"}})"},
        OptedInCase{
            "devices_with_id",
            R"({"type":"app.message","data":{"type":"request-available-devices","requestId":"d"}})",
            R"({"type":"app.message","data":{"type":"available-devices","payload":[],"requestId":"d"}})"},
        OptedInCase{
            "kill_ended",
            R"({"type":"app.message","data":{"type":"kill-program","payload":4242,"requestId":"k"}})",
            R"({"type":"app.message","data":{"type":"kill-program","payload":{"id":"4242","outcome":"ended","name":"Chess"},"requestId":"k"}})"},
        OptedInCase{
            "kill_not_running",
            R"({"type":"app.message","data":{"type":"kill-program","payload":4243.0}})",
            R"({"type":"app.message","data":{"type":"kill-program","payload":{"id":"4243","outcome":"notRunning","name":""}}})"},
        OptedInCase{
            "kill_id_as_string",
            R"({"type":"app.message","data":{"type":"kill-program","payload":"4242","requestId":"k"}})",
            rejected("kill-program",
                     "invalidPayload",
                     "kill-program's payload must be a JSON number, not a string or another value",
                     "k")},
        OptedInCase{
            "kill_fraction",
            R"({"type":"app.message","data":{"type":"kill-program","payload":1.5,"requestId":"k"}})",
            rejected("kill-program",
                     "invalidPayload",
                     "kill-program's payload must be a whole number from -2147483648 to 2147483647",
                     "k")},
        OptedInCase{
            "kill_beyond_double",
            R"({"type":"app.message","data":{"type":"kill-program","payload":1e400,"requestId":"k"}})",
            rejected("kill-program",
                     "invalidPayload",
                     "kill-program's payload must be a whole number from -2147483648 to 2147483647",
                     "k")},
        OptedInCase{"kill_without_payload",
                    R"({"type":"app.message","data":{"type":"kill-program","requestId":"k"}})",
                    rejected("kill-program",
                             "invalidPayload",
                             "kill-program needs a payload: the process id, a JSON number",
                             "k")},
        OptedInCase{
            "unknown_command",
            R"({"type":"app.message","data":{"type":"Connected","requestId":"u"}})",
            rejected("Connected", "unknownCommand", "The agent has no command of this name", "u")},
        OptedInCase{"request_id_a_number",
                    R"({"type":"app.message","data":{"type":"current-path","requestId":5}})",
                    rejected("current-path",
                             "invalidRequestId",
                             "requestId must be a string of 1 to 128 bytes",
                             "")},
        OptedInCase{"request_id_empty",
                    R"({"type":"app.message","data":{"type":"current-path","requestId":""}})",
                    rejected("current-path",
                             "invalidRequestId",
                             "requestId must be a string of 1 to 128 bytes",
                             "")},
        OptedInCase{"request_id_too_long",
                    R"({"type":"app.message","data":{"type":"current-path","requestId":")" +
                        std::string(129, 'x') + R"("}})",
                    rejected("current-path",
                             "invalidRequestId",
                             "requestId must be a string of 1 to 128 bytes",
                             "")},
        OptedInCase{"malformed_line", R"({"type":"app.message",)",
                    rejected("", "malformedLine", "The line is not a JSON object", "")},
        OptedInCase{"bare_number", "42",
                    rejected("", "malformedLine", "The line is not a JSON object", "")},
        OptedInCase{
            "array", R"([{"type":"app.message","data":{"type":"connected"}}])",
            rejected(
                "",
                "notACommand",
                R"(The object is not a command: {\"type\":\"app.message\",\"data\":{\"type\":NAME}})",
                "")},
        OptedInCase{
            "other_envelope", R"({"type":"log.message","data":{"type":"current-path"}})",
            rejected(
                "",
                "notACommand",
                R"(The object is not a command: {\"type\":\"app.message\",\"data\":{\"type\":NAME}})",
                "")}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace proctor

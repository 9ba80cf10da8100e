// The whole conversation of an agent wired to fake facilities, compared byte for byte with a
// recording: start-up, the policy service's answers, devices and applications, the host's
// commands. Any change to a log line or a wire byte shows here.
//
// After an intended change to the wire, record again with PROCTOR_RECORD_CONVERSATION=1 and
// review the fixture's diff.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "audio/output_audio_device.h"
#include "host/stdio_manager.h"
#include "platform/fake/fake_audio_devices.h"
#include "platform/fake/fake_http_client.h"
#include "platform/fake/fake_main_queue.h"
#include "platform/fake/fake_running_applications.h"
#include "policy/rules.h"
#include "processes/process_manager.h"
#include "support/captured_output.h"

namespace proctor {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kFixture =
    std::filesystem::path(PROCTOR_TEST_DATA_DIR) / "wire_transcript.golden";

Settings policySettings() {
  Settings settings;
  settings.policyServiceBaseUrl = "https://policy.example.com";
  settings.identityProviderBaseUrl = "https://id.example.com";
  settings.clientSecret = "client-secret";
  settings.apiKey = "api-key";
  return settings;
}

AudioDeviceReadings speakers() {
  AudioDeviceReadings readings;
  readings.objectId = 1;
  readings.uid = "alsa_output.pci-0000_00_1f.3.analog-stereo";
  readings.name = "Built-in Audio Analog Stereo";
  readings.transportCode = kTransportBuiltIn;
  readings.manufacturer = "Intel";
  return readings;
}

AudioDeviceReadings headset(std::uint32_t id, std::string name, std::string model) {
  AudioDeviceReadings readings;
  readings.objectId = id;
  readings.uid = "alsa_output.usb-" + std::to_string(id);
  readings.name = std::move(name);
  readings.transportCode = kTransportUsb;
  readings.manufacturer = "C-Media";
  readings.modelUid = std::move(model);
  return readings;
}

ApplicationInfo application(std::int32_t processId, std::string name) {
  ApplicationInfo info;
  info.processId = processId;
  info.localizedName = std::move(name);
  info.startTime = 1000 + static_cast<std::uint64_t>(processId);
  return info;
}

std::string tokenReply(std::string_view token) {
  return R"({"access_token":")" + std::string(token) + R"(","expires_in":300})";
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class WireTranscriptTest : public ::testing::Test {
 protected:
  WireTranscriptTest() { EXPECT_EQ(pipe(m_input), 0); }

  ~WireTranscriptTest() override {
    close(m_input[1]);
    m_manager.reset();
    close(m_input[0]);
  }

  // Answers every request, also those the answers lead to, oldest first: a token for each token
  // request, `rules` for the rules, `lookup` for a device lookup and 201 for a registration.
  void answerAll(const Result<HttpResponse>& rules, const Result<HttpResponse>& lookup) {
    for (int token = 1; m_http.pendingCount() > 0;) {
      const std::string url = m_http.pending().front().url;
      if (url.find("/token") != std::string::npos) {
        m_http.respondToOldest(
            FakeHttpClient::reply(200, tokenReply("token-" + std::to_string(token++))));
      } else if (url.find("/unallowed-processes") != std::string::npos) {
        m_http.respondToOldest(rules);
      } else if (url.find("deviceIds=") != std::string::npos) {
        m_http.respondToOldest(lookup);
      } else {
        m_http.respondToOldest(FakeHttpClient::reply(201, ""));
      }
      m_queue.runPending();
    }
  }

  // Sends `line`, then the version query, and waits for the query's answer: the reader handles
  // lines in order, so by then everything `line` causes has been written.
  void hostSends(std::string_view line) {
    const std::string data = std::string(line) + "\n" +
                             R"({"type":"app.message","data":{"type":"current-version"}})" + "\n";
    ASSERT_EQ(write(m_input[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ++m_versionQueries;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (versionAnswers() < m_versionQueries) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "timed out after " << line;
      std::this_thread::sleep_for(1ms);
    }
  }

  std::size_t versionAnswers() const {
    std::size_t count = 0;
    for (const auto& line : m_output.appMessages()) {
      count += line.find(R"("type":"current-version","payload")") != std::string::npos ? 1 : 0;
    }
    return count;
  }

  std::string transcript() const {
    std::string bytes;
    for (const auto& line : m_output.lines()) {
      bytes += line;
      bytes += '\n';
    }
    return bytes;
  }

  testing::CapturedOutput m_output;
  FakeMainQueue m_queue;
  FakeHttpClient m_http;
  FakeAudioDevices m_library;
  FakeRunningApplications m_applications;
  std::unique_ptr<Rules> m_rules;
  std::unique_ptr<OutputAudioDevice> m_monitor;
  std::unique_ptr<ProcessManager> m_processes;
  int m_input[2] = {-1, -1};
  std::size_t m_versionQueries = 0;
  std::unique_ptr<StdioManager> m_manager;
};

TEST_F(WireTranscriptTest, IsByteForByteTheRecordedOne) {
  m_library.addDevice(speakers());
  m_library.addDevice(headset(2, "USB Headset \"Pro\"", "Headset:0D8C:0014"));
  m_library.setDefaultOutput(1);
  m_applications.setApplications(
      {application(10, "Chess Trainer"), application(11, "Mail"), application(12, "Terminal")});

  m_rules = std::make_unique<Rules>(policySettings(), m_http, m_queue);
  m_monitor = std::make_unique<OutputAudioDevice>(m_library, m_queue);
  m_processes = std::make_unique<ProcessManager>(m_applications, m_queue);
  m_manager = std::make_unique<StdioManager>("1.2.3", m_queue, m_input[0]);
  m_monitor->start(m_rules.get());
  m_processes->startMonitoring(*m_rules);
  m_manager->startListening(*m_monitor, *m_processes);
  m_queue.runPending();

  // Tokens, the rules, the headset's lookup (unknown) and its registration.
  answerAll(FakeHttpClient::reply(200, R"([{"id":1,"processName":"Chess","softwareName":"Chess"},)"
                                       R"({"id":2,"processName":"Mail","softwareName":"Mail"}])"),
            FakeHttpClient::reply(200, "[]"));
  m_queue.advance(10s);

  hostSends(R"({"type":"app.message","data":{"type":"connected"}})");
  hostSends(R"({"type":"app.message","data":{"type":"request-available-devices"}})");
  hostSends(R"({"type":"app.message","data":{"type":"kill-program","payload":11}})");
  hostSends(R"({"type":"app.message","data":{"type":"unknown-command"}})");
  hostSends("not json");

  // A newly plugged device whose lookup fails, and a rules download that does not decode.
  m_library.plug(headset(3, "Speaker\tBar", "Bar:1234:ABCD"));
  m_library.setDefaultOutput(3);
  m_library.notifyDefaultOutputChanged();
  m_queue.runPending();
  answerAll(FakeHttpClient::reply(500, ""), FakeHttpClient::transportFailure("no route"));
  m_rules->fetchUnallowedProcesses([](auto) {});
  answerAll(FakeHttpClient::reply(200, R"({"not":"a list"})"), FakeHttpClient::reply(500, ""));
  m_queue.advance(10s);

  const std::string recorded = transcript();
  if (std::getenv("PROCTOR_RECORD_CONVERSATION") != nullptr) {
    std::ofstream(kFixture, std::ios::binary) << recorded;
    GTEST_SKIP() << "recorded " << kFixture;
  }
  EXPECT_EQ(recorded, readFile(kFixture));
}

}  // namespace
}  // namespace proctor

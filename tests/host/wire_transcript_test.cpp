// The whole conversation of an agent wired to fake facilities, compared byte for byte with a
// recording: start-up, the policy service's answers, devices and applications, the host's
// commands. Any change to a log line or a wire byte shows here.
//
// After an intended change to the wire, record again with PROCTOR_RECORD_CONVERSATION=1 and
// review the fixture's diff.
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

#include "support/captured_output.h"
#include "support/host/controller_over_fakes.h"
#include "support/test_time.h"

namespace proctor {
namespace {

using namespace std::chrono_literals;
using testing::application;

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
  return {.objectId = 1,
          .uid = "alsa_output.pci-0000_00_1f.3.analog-stereo",
          .name = "Built-in Audio Analog Stereo",
          .transportCode = kTransportBuiltIn,
          .manufacturer = "Intel"};
}

AudioDeviceReadings headset(std::uint32_t id, std::string name, std::string model) {
  return {.objectId = id,
          .uid = "alsa_output.usb-" + std::to_string(id),
          .name = std::move(name),
          .transportCode = kTransportUsb,
          .manufacturer = "C-Media",
          .modelUid = std::move(model)};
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
  // Answers every request, also those the answers lead to, oldest first: a token for each token
  // request, `rules` for the rules, `lookup` for a device lookup and 201 for a registration.
  void answerAll(const Result<HttpResponse>& rules, const Result<HttpResponse>& lookup) {
    for (int token = 1; m_agent.http.pendingCount() > 0;) {
      const std::string url = m_agent.http.pending().front().url;
      if (url.find("/token") != std::string::npos) {
        m_agent.http.respondToOldest(
            FakeHttpClient::reply(200, tokenReply("token-" + std::to_string(token++))));
      } else if (url.find("/unallowed-processes") != std::string::npos) {
        m_agent.http.respondToOldest(rules);
      } else if (url.find("deviceIds=") != std::string::npos) {
        m_agent.http.respondToOldest(lookup);
      } else {
        m_agent.http.respondToOldest(FakeHttpClient::reply(201, ""));
      }
      m_agent.queue.runPending();
    }
  }

  // Sends `line`, then the version query, and waits for the query's answer: the reader handles
  // lines in order, so by then everything `line` causes has been written.
  void hostSends(std::string_view line) {
    ASSERT_TRUE(m_agent.send(std::string(line) + "\n" +
                             R"({"type":"app.message","data":{"type":"current-version"}})"));
    ++m_versionQueries;
    const auto deadline = testing::deadlineAfter(10s);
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
  testing::ControllerOverFakes m_agent{"1.2.3", policySettings()};
  std::size_t m_versionQueries = 0;
};

TEST_F(WireTranscriptTest, IsByteForByteTheRecordedOne) {
  m_agent.library.addDevice(speakers());
  m_agent.library.addDevice(headset(2, "USB Headset \"Pro\"", "Headset:0D8C:0014"));
  m_agent.library.setDefaultOutput(1);
  m_agent.applications.setApplications(
      {application(10, "Chess Trainer"), application(11, "Mail"), application(12, "Terminal")});

  m_agent.start();
  m_agent.queue.runPending();

  // Tokens, the rules, the headset's lookup (unknown) and its registration.
  answerAll(FakeHttpClient::reply(200, R"([{"id":1,"processName":"Chess","softwareName":"Chess"},)"
                                       R"({"id":2,"processName":"Mail","softwareName":"Mail"}])"),
            FakeHttpClient::reply(200, "[]"));
  m_agent.queue.advance(10s);

  hostSends(R"({"type":"app.message","data":{"type":"connected"}})");
  hostSends(R"({"type":"app.message","data":{"type":"request-available-devices"}})");
  hostSends(R"({"type":"app.message","data":{"type":"kill-program","payload":11}})");
  hostSends(R"({"type":"app.message","data":{"type":"unknown-command"}})");
  hostSends("not json");

  // A newly plugged device whose lookup fails, and a rules download that does not decode.
  m_agent.library.plug(headset(3, "Speaker\tBar", "Bar:1234:ABCD"));
  m_agent.library.setDefaultOutput(3);
  m_agent.library.notifyDefaultOutputChanged();
  m_agent.queue.runPending();
  answerAll(FakeHttpClient::reply(500, ""), FakeHttpClient::transportFailure("no route"));
  m_agent.rules.fetchUnallowedProcesses([](const auto& rules) { EXPECT_FALSE(rules); });
  answerAll(FakeHttpClient::reply(200, R"({"not":"a list"})"), FakeHttpClient::reply(500, ""));
  m_agent.queue.advance(10s);

  const std::string recorded = transcript();
  if (std::getenv("PROCTOR_RECORD_CONVERSATION") != nullptr) {
    std::ofstream(kFixture, std::ios::binary) << recorded;
    GTEST_SKIP() << "recorded " << kFixture;
  }
  EXPECT_EQ(recorded, readFile(kFixture));
}

}  // namespace
}  // namespace proctor

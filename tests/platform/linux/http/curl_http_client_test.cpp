// The curl HTTP session against the local HTTPS service: trust, the reply bound, the idle
// timeout, connection reuse, header safety and many transfers at once.
#include "platform/linux/http/curl_http_client.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>

#include "support/policy/local_policy_service.h"
#include "support/resident_memory.h"

namespace proctor {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LocalPolicyService;
using testing::ScriptedReply;
using ::testing::SizeIs;

using namespace std::chrono_literals;

// Generous, for sanitizer builds; a passing test never waits for it.
constexpr auto kTimeout = 60s;

// Turns the callback interface into a blocking call. The callback shares ownership of the promise,
// so a completion that arrives after the wait has given up still finds a live promise to set.
// Giving up records a test failure and returns a failure of kind notSent.
Result<HttpResponse> fetch(HttpClient& client, HttpRequest request) {
  auto promise = std::make_shared<std::promise<Result<HttpResponse>>>();
  auto future = promise->get_future();
  client.send(std::move(request), [promise](Result<HttpResponse> response) {
    promise->set_value(std::move(response));
  });
  if (future.wait_for(kTimeout) != std::future_status::ready) {
    ADD_FAILURE() << "no completion";
    return Failure{FailureKind::notSent, "no completion"};
  }
  return future.get();
}

// The text of a transport failure; empty for an answer or a failure of another kind.
std::string transportFailure(const Result<HttpResponse>& response) {
  // The kind is read only once the result is known to be a failure. The notSent failure that fetch
  // returns when it gives up gives an empty string here, so a test that expects a text fails as
  // well.
  return !response && response.failure().kind == FailureKind::transport ? response.failure().text
                                                                        : std::string();
}

HttpRequest get(const std::string& url) {
  HttpRequest request;
  request.url = url;
  return request;
}

// The peak resident size of the process, which Linux reports in kilobytes. It never falls, so the
// difference of two readings shows only growth beyond the earlier peak.
long maxResidentKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Each test gets its own service and client. The service must be declared first: the client is
// built from its CA file and, as the later member, is destroyed while the service still exists.
class CurlHttpClientTest : public ::testing::Test {
 protected:
  std::string url(std::string_view path) const { return m_service.baseUrl() + std::string(path); }

  LocalPolicyService m_service;
  CurlHttpClient m_client{m_service.caFile()};
};

TEST_F(CurlHttpClientTest, PostsAFormToAPeerTrustedThroughTheExtraCaFile) {
  HttpRequest request;
  request.method = "POST";
  request.url = url(m_service.tokenPath());
  request.headers = {{"User-Agent", "Quorvex"}};
  request.hasBody = true;
  // The secret travels in the form body, which is why the test also expects no Authorization
  // header to have arrived.
  request.body = "grant_type=client_credentials&client_id=proctoring&client_secret=" +
                 m_service.clientSecret();
  const Result<HttpResponse> response = fetch(m_client, request);
  ASSERT_TRUE(response.ok()) << transportFailure(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_THAT(response->body, HasSubstr("\"access_token\""));

  const auto received = m_service.requests();
  ASSERT_THAT(received, SizeIs(1));
  EXPECT_EQ(received[0].body, request.body);
  EXPECT_EQ(received[0].header("User-Agent"), "Quorvex");
  // The request names no content type, so this value was added on the client's side for a POST
  // with a body.
  EXPECT_EQ(received[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(received[0].headerCount("Authorization"), 0u);
}

TEST_F(CurlHttpClientTest, ReportsStatusAndBodyOfEveryReply) {
  m_service.queueReply("/a", {.status = 404, .body = "x"});
  m_service.queueReply("/b", {.status = 204});
  // The target lies outside the local service, so following it could not give the 302 that is
  // expected below.
  m_service.queueReply("/c", {.status = 302, .headers = {{"Location", "https://example.com/"}}});
  const Result<HttpResponse> notFound = fetch(m_client, get(url("/a")));
  ASSERT_TRUE(notFound.ok()) << transportFailure(notFound);
  EXPECT_EQ(notFound->status, 404);
  EXPECT_EQ(notFound->body, "x");
  const Result<HttpResponse> empty = fetch(m_client, get(url("/b")));
  ASSERT_TRUE(empty.ok()) << transportFailure(empty);
  // A reply without content still counts as an answer: the result is ok and the body is an empty
  // string.
  EXPECT_EQ(empty->status, 204);
  EXPECT_EQ(empty->body, "");
  // Redirects are handed back, not followed.
  const Result<HttpResponse> redirect = fetch(m_client, get(url("/c")));
  ASSERT_TRUE(redirect.ok()) << transportFailure(redirect);
  EXPECT_EQ(redirect->status, 302);
  // One request for each fetch; a silent retry would show up as a fourth.
  EXPECT_THAT(m_service.requests(), SizeIs(3));
}

// The failure says which host was refused and what to do about a private CA.
TEST_F(CurlHttpClientTest, RefusesAPeerTheSystemStoreDoesNotTrust) {
  // Built without an extra CA file, so only the system store can vouch for the service's
  // certificate.
  CurlHttpClient systemTrustOnly;
  const Result<HttpResponse> response = fetch(systemTrustOnly, get(url("/v1/devices")));
  // Only the end of the message is compared, the part that names the host and the setting; the
  // wording before it is left open.
  EXPECT_THAT(transportFailure(response),
              EndsWith("certificate (the certificate of 127.0.0.1 is not trusted; the setting "
                       "caFile adds a CA to trust)"));
  // The TLS handshake fails before any HTTP is sent, so the service has no request to record.
  EXPECT_THAT(m_service.requests(), IsEmpty());
}

// A FIFO would block the agent before its first line if it were opened for reading as usual.
TEST_F(CurlHttpClientTest, ACaFileThatIsAFifoIsUnusableAndDoesNotBlock) {
  // The process id keeps test runs that overlap from choosing the same path, where mkfifo would
  // fail because the file exists.
  const std::string fifo =
      std::filesystem::temp_directory_path() / ("proctor-ca-fifo-" + std::to_string(getpid()));
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Nobody opens the FIFO for writing, so an ordinary blocking open for reading would hang here or
  // in the fetch below.
  CurlHttpClient client(fifo);
  const Result<HttpResponse> response = fetch(client, get(url("/v1/devices")));
  // Removed only after the fetch has finished, so the path is a FIFO for as long as the client may
  // look at it.
  std::filesystem::remove(fifo);
  EXPECT_EQ(transportFailure(response), "the CA file " + fifo + " holds no readable certificate");
}

TEST_F(CurlHttpClientTest, AnUnusableCaFileFailsEveryRequest) {
  // Construction succeeds even with a missing file; the error comes back as the result of the
  // request, and nothing reaches the service.
  CurlHttpClient client("/nonexistent/ca.pem");
  const Result<HttpResponse> response = fetch(client, get(url("/v1/devices")));
  EXPECT_EQ(transportFailure(response),
            "the CA file /nonexistent/ca.pem holds no readable certificate");
  EXPECT_THAT(m_service.requests(), IsEmpty());
}

TEST_F(CurlHttpClientTest, AClosedPortIsATransportError) {
  // Only the kind of failure matters here: transportFailure would be empty for an answer or for a
  // failure of another kind.
  const Result<HttpResponse> response =
      fetch(m_client, get("https://127.0.0.1:" + std::to_string(testing::unusedLoopbackPort())));
  EXPECT_FALSE(transportFailure(response).empty());
}

TEST_F(CurlHttpClientTest, ADroppedConnectionIsATransportError) {
  // The service takes the connection and drops it without an answer, which must not pass for an
  // empty reply.
  m_service.queueReply("/v1/devices", {.dropConnection = true});
  const Result<HttpResponse> response = fetch(m_client, get(url("/v1/devices")));
  EXPECT_FALSE(transportFailure(response).empty());
}

TEST_F(CurlHttpClientTest, RepliesAreBoundedTo16MiB) {
  struct Case {
    std::string_view name;
    ScriptedReply reply;
    bool fails;
  };
  // The bound is inclusive: 16 MiB passes and one byte more fails. Each size is sent in two ways,
  // because a length announces the size in advance while a chunked reply shows it only as the
  // bytes are counted.
  const Case cases[] = {
      {"exactly 16 MiB with a length", {.generatedBodySize = kMaxReplyBytes}, false},
      {"exactly 16 MiB chunked", {.generatedBodySize = kMaxReplyBytes, .chunked = true}, false},
      {"one byte more with a length", {.generatedBodySize = kMaxReplyBytes + 1}, true},
      {"one byte more chunked", {.generatedBodySize = kMaxReplyBytes + 1, .chunked = true}, true},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    // One reply is queued for each fetch, so every case uses up its own before the next is queued
    // on the same path.
    m_service.queueReply("/big", testCase.reply);
    const Result<HttpResponse> response = fetch(m_client, get(url("/big")));
    if (testCase.fails) {
      EXPECT_EQ(transportFailure(response), "reply larger than 16 MiB");
    } else {
      ASSERT_TRUE(response.ok()) << transportFailure(response);
      EXPECT_EQ(response->body.size(), kMaxReplyBytes);
    }
  }
}

TEST_F(CurlHttpClientTest, AHugeReplyIsStoppedWithoutBeingHeld) {
  // 32 times the bound, and chunked, so no header gives the size away and the transfer has to be
  // cut off while it runs.
  constexpr std::size_t kHuge = std::size_t{512} * 1024 * 1024;
  m_service.queueReply("/huge", {.generatedBodySize = kHuge, .chunked = true});
  // Read before the transfer, since the peak also covers whatever earlier tests in this process
  // have used.
  const long before = maxResidentKilobytes();
  const Result<HttpResponse> response = fetch(m_client, get(url("/huge")));
  const long grownMiB = (maxResidentKilobytes() - before) / 1024;
  EXPECT_EQ(transportFailure(response), "reply larger than 16 MiB");
  // At most the bound and the buffer growth around it; holding the reply would take 512 MiB.
  if (testing::kResidentMemoryIsMeaningful) {
    EXPECT_LT(grownMiB, 100);
  }
}

TEST_F(CurlHttpClientTest, TheTimeoutIsForIdlenessNotForTheWholeTransfer) {
  // Ten bytes over about 3.6 seconds, never idle for the 2-second timeout.
  m_service.queueReply(
      "/slow", {.body = "0123456789", .chunked = true, .chunkSize = 1, .chunkInterval = 400ms});
  HttpRequest slow = get(url("/slow"));
  // Shorter than the whole transfer but five times the 400 ms between bytes: a limit on the total
  // time would fail this request, a limit on idleness does not.
  slow.idleTimeout = 2s;
  const Result<HttpResponse> trickled = fetch(m_client, slow);
  ASSERT_TRUE(trickled.ok()) << transportFailure(trickled);
  EXPECT_EQ(trickled->body, "0123456789");

  // Nothing at all for longer than the timeout.
  m_service.queueReply("/stalled", {.body = "late", .delay = 4s});
  HttpRequest stalled = get(url("/stalled"));
  // The reply starts only after 4 seconds, so a 1-second limit runs out before the first byte.
  stalled.idleTimeout = 1s;
  const Result<HttpResponse> response = fetch(m_client, stalled);
  EXPECT_FALSE(transportFailure(response).empty());
}

// A server that keeps sending a byte now and then is never idle; the total deadline ends it.
TEST_F(CurlHttpClientTest, TheTotalDeadlineEndsATransferThatKeepsTrickling) {
  // 40 bytes at 250 ms each take nearly 10 seconds. The gaps stay far below the idle limit of 2
  // seconds, so only the total limit of 1.5 seconds can end the transfer, after about six bytes.
  m_service.queueReply(
      "/trickle",
      {.body = std::string(40, 'x'), .chunked = true, .chunkSize = 1, .chunkInterval = 250ms});
  HttpRequest trickle = get(url("/trickle"));
  trickle.idleTimeout = 2s;
  trickle.totalTimeout = 1500ms;
  const Result<HttpResponse> response = fetch(m_client, trickle);
  EXPECT_THAT(transportFailure(response), HasSubstr("timed out"));
}

// Reading the directory opens a descriptor that is counted too. It is there in every call, so only
// the difference between two counts has a meaning.
int openDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

TEST_F(CurlHttpClientTest, ACancelledRequestEndsAndClosesItsConnection) {
  // Far longer than the waits below, so a completion within them can only come from the
  // cancellation.
  m_service.queueReply("/pending", {.body = "late", .delay = 20s});
  const int descriptorsBefore = openDescriptors();
  // The flag is shared with the request and set after send has returned, so the client has to keep
  // looking at it during the transfer.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  HttpRequest request = get(url("/pending"));
  request.cancelled = cancelled;
  auto promise = std::make_shared<std::promise<Result<HttpResponse>>>();
  auto future = promise->get_future();
  m_client.send(std::move(request), [promise](Result<HttpResponse> response) {
    promise->set_value(std::move(response));
  });
  // No completion for half a second shows that the request is still pending when the flag is set.
  EXPECT_EQ(future.wait_for(500ms), std::future_status::timeout);
  cancelled->store(true);
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready) << "the cancelled request went on";
  const Result<HttpResponse> response = future.get();
  EXPECT_EQ(transportFailure(response), "the request was cancelled");
  // The count before was taken with no connection open, so a cancelled connection that was kept
  // for reuse would leave the number higher.
  EXPECT_EQ(openDescriptors(), descriptorsBefore);
}

TEST_F(CurlHttpClientTest, SequentialRequestsShareOneConnection) {
  for (int i = 0; i < 3; ++i) {
    // No reply is scripted for this path, and the service answers 404. Each fetch waits for its
    // reply, so the connection is idle again before the next request.
    const Result<HttpResponse> response = fetch(m_client, get(url("/v1/unknown")));
    ASSERT_TRUE(response.ok()) << transportFailure(response);
    EXPECT_EQ(response->status, 404);
  }
  const auto received = m_service.requests();
  ASSERT_THAT(received, SizeIs(3));
  // The remote port is the client's end of the connection, so the same port in all three requests
  // means that one connection carried them.
  EXPECT_EQ(received[1].remotePort, received[0].remotePort);
  EXPECT_EQ(received[2].remotePort, received[0].remotePort);
}

TEST_F(CurlHttpClientTest, SendsHeadersAsGivenAndRefusesLineBreaksInThem) {
  HttpRequest request = get(url("/headers"));
  request.headers = {{"X-One", "1"}, {"X-Empty", ""}, {"X-Spaces", "a  b"}};
  ASSERT_TRUE(fetch(m_client, request).ok());
  const auto received = m_service.requests();
  ASSERT_THAT(received, SizeIs(1));
  EXPECT_EQ(received[0].header("X-One"), "1");
  EXPECT_EQ(received[0].header("X-Spaces"), "a  b");

  // Empties the log, so that the last check sees only what the refused headers might have let
  // through.
  m_service.clearRequests();
  // Besides line breaks, which would start a header of their own, a name may not contain a space
  // or a colon and may not be empty.
  const std::vector<std::pair<std::string, std::string>> unsafe[] = {
      {{"X-Token", "abc\r\nX-Injected: 1"}},
      {{"X-Token", "abc\nX-Injected: 1"}},
      {{"X-Bad Name", "v"}},
      {{"X-Colon:", "v"}},
      {{"", "v"}},
  };
  for (const auto& headers : unsafe) {
    request.headers = headers;
    EXPECT_EQ(transportFailure(fetch(m_client, request)), "invalid request header");
  }
  EXPECT_THAT(m_service.requests(), IsEmpty());
}

TEST_F(CurlHttpClientTest, ManyTransfersInFlightEachGetTheirOwnReply) {
  constexpr int kCount = 8;
  // Status and body both depend on the index, so a reply handed to the wrong request is noticed.
  const auto statusOf = [](int i) { return i % 2 == 0 ? 200 : 202; };
  for (int i = 0; i < kCount; ++i) {
    // Every reply is held back for 300 ms, so that the transfers overlap instead of finishing one
    // by one.
    m_service.queueReply(
        "/r/" + std::to_string(i),
        {.status = statusOf(i), .body = "reply " + std::to_string(i), .delay = 300ms});
  }
  std::vector<std::future<Result<HttpResponse>>> futures;
  std::atomic<int> calls = 0;
  for (int i = 0; i < kCount; ++i) {
    auto promise = std::make_shared<std::promise<Result<HttpResponse>>>();
    futures.push_back(promise->get_future());
    m_client.send(get(url("/r/" + std::to_string(i))),
                  [promise, &calls](Result<HttpResponse> response) {
                    // Counted before the promise is set, so once all futures are ready the count
                    // is complete.
                    ++calls;
                    promise->set_value(std::move(response));
                  });
  }
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(futures[i].wait_for(kTimeout), std::future_status::ready);
    const Result<HttpResponse> response = futures[i].get();
    ASSERT_TRUE(response.ok()) << transportFailure(response);
    EXPECT_EQ(response->status, statusOf(i));
    EXPECT_EQ(response->body, "reply " + std::to_string(i));
  }
  EXPECT_EQ(calls, kCount);
}

// The second request is sent from inside the first one's completion, so the client must not hold a
// lock there that send needs, nor wait for the new transfer.
TEST_F(CurlHttpClientTest, ACompletionMaySendTheNextRequest) {
  auto promise = std::make_shared<std::promise<Result<HttpResponse>>>();
  auto future = promise->get_future();
  m_client.send(get(url("/first")), [this, promise](const Result<HttpResponse>&) {
    m_client.send(get(url("/second")), [promise](Result<HttpResponse> response) {
      promise->set_value(std::move(response));
    });
  });
  ASSERT_EQ(future.wait_for(kTimeout), std::future_status::ready);
  const Result<HttpResponse> second = future.get();
  ASSERT_TRUE(second.ok()) << transportFailure(second);
  EXPECT_EQ(second->status, 404);
  EXPECT_THAT(m_service.requests(), SizeIs(2));
}

TEST_F(CurlHttpClientTest, DestructionDropsTransfersInFlight) {
  m_service.queueReply("/pending", {.delay = 2s});
  // Declared outside the block because the callback refers to it and must not outlive it.
  std::atomic<bool> called = false;
  {
    // Destroyed right after send, about 2 seconds before the reply is due. The completion must be
    // dropped, not called with a failure.
    CurlHttpClient client(m_service.caFile());
    client.send(get(url("/pending")), [&](const Result<HttpResponse>&) { called = true; });
  }
  EXPECT_FALSE(called);
}

TEST(CurlHttpClientUrlTest, AcceptsAbsoluteHttpAndHttpsUrlsOnly) {
  const CurlHttpClient client;
  // In the last case the length of 24 covers the 22 characters of the URL, the NUL and the x.
  // Without it the view would end at the NUL and hold a valid URL.
  const std::pair<std::string_view, bool> cases[] = {
      {"https://policy.example.com/v1/devices?deviceIds=A1B2", true},
      {"http://127.0.0.1:8080/token", true},
      {"https://[::1]:443/", true},
      {"ftp://policy.example.com/", false},
      {"https://policy example.com/", false},
      {"https://policy.example.com/a\r\nb", false},
      {"/v1/devices", false},
      {"https://", false},
      {"", false},
      {std::string_view("https://a.example.com/\0x", 24), false},
  };
  for (const auto& [url, valid] : cases) {
    EXPECT_EQ(client.isValidUrl(url), valid) << url;
  }
}

}  // namespace
}  // namespace proctor

#include "platform/linux/http/curl_http_client.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <curl/curl.h>
#include <deque>
#include <limits>
#include <mutex>
#include <new>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/loopback.h"
#include "base/mutex.h"
#include "base/regular_file.h"
#include "base/text.h"

namespace proctor {

namespace {

// How often a transfer that can be cancelled is looked at, however long curl would sleep.
constexpr long kCancellationCheckMilliseconds = 1000;
// A transfer slower than this many bytes per second over the idle timeout has stalled.
constexpr long kLowSpeedBytesPerSecond = 1;
constexpr std::string_view kCancelledDescription = "the request was cancelled";

Failure transportFailure(std::string_view description) {
  return Failure{FailureKind::transport, std::string(description)};
}

struct X509Deleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using X509Pointer = std::unique_ptr<X509, X509Deleter>;

// A CA bundle of this size holds thousands of certificates.
constexpr std::size_t kMaxCaFileBytes = std::size_t{16} * 1024 * 1024;

// Reads every PEM certificate of `path`; empty when the file cannot be read or holds none.
std::vector<X509Pointer> readCertificates(const std::string& path) {
  std::vector<X509Pointer> certificates;
  const std::string text = readRegularFile(AT_FDCWD, path.c_str(), kMaxCaFileBytes).contents;
  BIO* file = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (file == nullptr) {
    ERR_clear_error();
    return certificates;
  }
  while (X509* certificate = PEM_read_bio_X509(file, nullptr, nullptr, nullptr)) {
    certificates.emplace_back(certificate);
  }
  // Reading stops with an error queued (no further PEM block); it is the expected end.
  ERR_clear_error();
  BIO_free(file);
  return certificates;
}

// Called by curl for each new TLS context, after it has loaded the system CA store.
CURLcode addExtraCertificates(CURL* /*easy*/, void* sslContext, void* userData) {
  const auto& certificates = *static_cast<const std::vector<X509Pointer>*>(userData);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  for (const auto& certificate : certificates) {
    // A certificate the system store already holds is no failure.
    X509_STORE_add_cert(store, certificate.get());
  }
  ERR_clear_error();
  return CURLE_OK;
}

bool isHeaderSafe(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool isHeaderName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(),
                                      [](char c) { return c > ' ' && c < 0x7f && c != ':'; });
}

bool isMethod(std::string_view method) {
  return !method.empty() &&
         std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Whether `url` names a loopback host; false when it cannot be parsed.
bool hasLoopbackHost(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) {
    return false;
  }
  bool loopback = false;
  char* host = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    loopback = isLoopbackHost(host);
    curl_free(host);
  }
  curl_url_cleanup(parsed);
  return loopback;
}

// Where the major distributions keep the system's CA bundle: Debian, Ubuntu and Arch; Fedora
// and RHEL; openSUSE; RHEL's extracted trust store; Alpine and the BSD-style location. The TLS
// library's compiled-in path is its builder's distribution's, which a bundled copy may not
// find elsewhere.
constexpr const char* kSystemCaBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

std::optional<std::string> findSystemCaBundle() {
  for (const char* path : kSystemCaBundles) {
    struct stat status {};
    if (::stat(path, &status) == 0 && S_ISREG(status.st_mode)) {
      return std::string(path);
    }
  }
  return std::nullopt;
}

// The host a transfer went to, as its URL names it.
std::string hostOf(CURL* easy) {
  char* url = nullptr;
  std::string host;
  CURLU* parsed = curl_url();
  char* part = nullptr;
  if (parsed != nullptr && curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK &&
      url != nullptr && curl_url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    host = part;
  }
  curl_free(part);
  curl_url_cleanup(parsed);
  return host;
}

}  // namespace

class CurlHttpClient::Session {
 public:
  explicit Session(std::optional<std::string> extraCaFile);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void enqueue(HttpRequest request, Completion<HttpResponse> onComplete);

 private:
  struct Queued {
    HttpRequest request;
    Completion<HttpResponse> onComplete;
  };

  // One request in flight; lives on the worker thread only.
  struct Transfer {
    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
      if (easy != nullptr) {
        curl_easy_cleanup(easy);
      }
      curl_slist_free_all(headers);
    }

    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string requestBody;
    std::string reply;
    bool replyTooLarge = false;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    // curl keeps the first error text of a transfer, also when it then retries on a new
    // connection (a reused one that turned out dead); such a text no longer describes the end.
    bool errorTextStale = false;
    std::shared_ptr<const std::atomic<bool>> cancelled;
    Completion<HttpResponse> onComplete;
  };

  static std::size_t appendReply(char* data, std::size_t size, std::size_t count, void* transfer);
  static curl_socket_t openSocket(void* transfer, curlsocktype purpose, curl_sockaddr* address);

  void run();
  void start(Queued queued);
  // Sets `transfer` up for `request`.
  Result<void> configure(Transfer& transfer, const HttpRequest& request);
  void finishDone();
  // Ends the transfers whose request was cancelled; their connections close with them.
  void endCancelled();
  // How long the worker may sleep: until curl's own next timer, at most a second while a
  // transfer that can be cancelled runs, and without either until a request or shutdown wakes
  // it. An idle agent then wakes only for its work.
  int pollTimeout() const;

  CURLM* m_multi = nullptr;
  CURLSH* m_share = nullptr;
  // None when the system has no CA bundle at any of the usual places.
  std::optional<std::string> m_systemCaBundle = findSystemCaBundle();
  std::optional<std::string> m_extraCaFile;
  std::vector<X509Pointer> m_extraCertificates;

  Mutex m_mutex;
  std::deque<Queued> m_queued GUARDED_BY(m_mutex);
  bool m_stopping GUARDED_BY(m_mutex) = false;

  std::unordered_map<CURL*, std::unique_ptr<Transfer>> m_active;
  std::thread m_worker;
};

CurlHttpClient::Session::Session(std::optional<std::string> extraCaFile)
    : m_extraCaFile(std::move(extraCaFile)) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  m_multi = curl_multi_init();
  m_share = curl_share_init();
  if (m_multi == nullptr || m_share == nullptr) {
    throw std::bad_alloc();
  }
  // Only the worker thread uses the share, so it needs no lock functions.
  curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (m_extraCaFile) {
    m_extraCertificates = readCertificates(*m_extraCaFile);
  }
  m_worker = std::thread([this] {
    // Shown by ps, top and the debugger beside the main thread's name.
    pthread_setname_np(pthread_self(), "http-worker");
    run();
  });
}

CurlHttpClient::Session::~Session() {
  {
    MutexLock lock(m_mutex);
    m_stopping = true;
  }
  curl_multi_wakeup(m_multi);
  m_worker.join();
  for (const auto& [easy, transfer] : m_active) {
    curl_multi_remove_handle(m_multi, easy);
  }
  m_active.clear();
  curl_multi_cleanup(m_multi);
  curl_share_cleanup(m_share);
  curl_global_cleanup();
}

void CurlHttpClient::Session::enqueue(HttpRequest request, Completion<HttpResponse> onComplete) {
  {
    MutexLock lock(m_mutex);
    m_queued.push_back({std::move(request), std::move(onComplete)});
  }
  curl_multi_wakeup(m_multi);
}

std::size_t CurlHttpClient::Session::appendReply(char* data,
                                                 std::size_t size,
                                                 std::size_t count,
                                                 void* transfer) {
  auto& target = *static_cast<Transfer*>(transfer);
  const std::size_t length = size * count;
  if (length > kMaxReplyBytes - target.reply.size()) {
    target.replyTooLarge = true;
    return 0;  // any count other than `length` aborts the transfer
  }
  // Grown by doubling as usual, but never past the bound.
  const std::size_t needed = target.reply.size() + length;
  if (needed > target.reply.capacity()) {
    target.reply.reserve(std::min(kMaxReplyBytes, std::max(needed, 2 * target.reply.capacity())));
  }
  target.reply.append(data, length);
  return length;
}

curl_socket_t CurlHttpClient::Session::openSocket(void* transfer,
                                                  curlsocktype /*purpose*/,
                                                  curl_sockaddr* address) {
  auto& target = *static_cast<Transfer*>(transfer);
  if (target.errorBuffer[0] != '\0') {
    target.errorTextStale = true;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

void CurlHttpClient::Session::run() {
  for (;;) {
    std::deque<Queued> arrived;
    {
      MutexLock lock(m_mutex);
      if (m_stopping) {
        return;
      }
      arrived.swap(m_queued);
    }
    for (auto& queued : arrived) {
      start(std::move(queued));
    }
    int running = 0;
    curl_multi_perform(m_multi, &running);
    finishDone();
    endCancelled();
    curl_multi_poll(m_multi, nullptr, 0, pollTimeout(), nullptr);
  }
}

int CurlHttpClient::Session::pollTimeout() const {
  long timeout = -1;
  curl_multi_timeout(m_multi, &timeout);
  // curl_multi_poll takes no "forever"; 24 days is as long.
  constexpr long kLongest = std::numeric_limits<int>::max();
  if (timeout < 0 || timeout > kLongest) {
    timeout = kLongest;
  }
  const bool cancellable = std::any_of(m_active.begin(), m_active.end(), [](const auto& entry) {
    return entry.second->cancelled != nullptr;
  });
  if (cancellable) {
    timeout = std::min(timeout, kCancellationCheckMilliseconds);
  }
  return static_cast<int>(timeout);
}

void CurlHttpClient::Session::start(Queued queued) {
  auto transfer = std::make_unique<Transfer>();
  transfer->onComplete = std::move(queued.onComplete);
  transfer->cancelled = queued.request.cancelled;
  Result<void> started = transfer->cancelled && transfer->cancelled->load()
                             ? transportFailure(kCancelledDescription)
                             : configure(*transfer, queued.request);
  if (started && curl_multi_add_handle(m_multi, transfer->easy) != CURLM_OK) {
    started = transportFailure("the request could not be started");
  }
  if (!started) {
    auto onComplete = std::move(transfer->onComplete);
    transfer.reset();
    onComplete(started.failure());
    return;
  }
  CURL* easy = transfer->easy;
  m_active.emplace(easy, std::move(transfer));
}

Result<void> CurlHttpClient::Session::configure(Transfer& transfer, const HttpRequest& request) {
  if (m_extraCaFile && m_extraCertificates.empty()) {
    return transportFailure("the CA file " + *m_extraCaFile + " holds no readable certificate");
  }
  if (!isMethod(request.method)) {
    return transportFailure("invalid request method");
  }
  for (const auto& [name, value] : request.headers) {
    if (!isHeaderName(name) || !isHeaderSafe(value)) {
      return transportFailure("invalid request header");
    }
    // "Name;" is curl's way to send a header with an empty value.
    std::string line = name;
    if (value.empty()) {
      line += ';';
    } else {
      line.append(": ").append(value);
    }
    curl_slist* extended = curl_slist_append(transfer.headers, line.c_str());
    if (extended == nullptr) {
      return transportFailure("out of memory");
    }
    transfer.headers = extended;
  }

  transfer.easy = curl_easy_init();
  if (transfer.easy == nullptr) {
    return transportFailure("out of memory");
  }
  CURL* easy = transfer.easy;
  const long idleSeconds = std::max<long>(1, static_cast<long>(request.idleTimeout.count()));
  bool ok = true;
  const auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
  };
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_SHARE, m_share);
  // Proxies from the environment apply as curl applies them, except to loopback hosts: plain
  // http is allowed to those only because nothing leaves the machine, and a proxy would carry
  // the credentials off it.
  if (hasLoopbackHost(request.url)) {
    set(CURLOPT_PROXY, "");
  }
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // The system store is the distribution's bundle. Leaving out the hashed
  // directory that holds the same certificates lets curl parse the bundle once and keep it for
  // later connections, instead of once per connection.
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  // Without a system bundle, only `caFile` is trusted: the TLS library's compiled-in default
  // names a file that is missing, which would fail every request.
  set(CURLOPT_CAINFO, m_systemCaBundle ? m_systemCaBundle->c_str() : nullptr);
  set(CURLOPT_CONNECTTIMEOUT, idleSeconds);
  set(CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytesPerSecond);
  set(CURLOPT_LOW_SPEED_TIME, idleSeconds);
  set(CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(request.totalTimeout.count())));
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxReplyBytes));
  set(CURLOPT_WRITEFUNCTION, &Session::appendReply);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  set(CURLOPT_ERRORBUFFER, transfer.errorBuffer);
  set(CURLOPT_OPENSOCKETFUNCTION, &Session::openSocket);
  set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&transfer));
  set(CURLOPT_HTTPHEADER, transfer.headers);
  if (request.hasBody || request.method == "POST") {
    transfer.requestBody = request.hasBody ? request.body : std::string();
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.requestBody.size()));
    set(CURLOPT_POSTFIELDS, transfer.requestBody.data());
    if (request.method != "POST") {
      set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  } else if (request.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!ok) {
    return transportFailure("the request could not be set up");
  }
  if (!m_extraCertificates.empty()) {
    set(CURLOPT_SSL_CTX_FUNCTION, &addExtraCertificates);
    set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&m_extraCertificates));
    if (!ok) {
      return transportFailure("the TLS library cannot add the CA file " + *m_extraCaFile);
    }
  }
  return {};
}

void CurlHttpClient::Session::finishDone() {
  int remaining = 0;
  while (CURLMsg* message = curl_multi_info_read(m_multi, &remaining)) {
    if (message->msg != CURLMSG_DONE) {
      continue;
    }
    // The message does not survive the removal of its handle.
    CURL* easy = message->easy_handle;
    const CURLcode result = message->data.result;
    curl_multi_remove_handle(m_multi, easy);
    auto node = m_active.extract(easy);
    if (node.empty()) {
      continue;
    }
    Transfer& transfer = *node.mapped();
    Result<HttpResponse> outcome = HttpResponse{};
    if (transfer.replyTooLarge || result == CURLE_FILESIZE_EXCEEDED) {
      outcome = transportFailure(kReplyTooLargeDescription);
    } else if (result != CURLE_OK) {
      std::string description = transfer.errorBuffer[0] != '\0' && !transfer.errorTextStale
                                    ? std::string(trimBlanks(transfer.errorBuffer))
                                    : std::string(curl_easy_strerror(result));
      if (result == CURLE_PEER_FAILED_VERIFICATION) {
        description += " (the certificate of " + hostOf(easy) +
                       " is not trusted; the setting caFile adds a CA to trust)";
      }
      outcome = transportFailure(std::move(description));
    } else {
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &outcome->status);
      outcome->body = std::move(transfer.reply);
    }
    auto onComplete = std::move(transfer.onComplete);
    node.mapped().reset();
    onComplete(std::move(outcome));
  }
}

void CurlHttpClient::Session::endCancelled() {
  for (auto it = m_active.begin(); it != m_active.end();) {
    Transfer& transfer = *it->second;
    if (!transfer.cancelled || !transfer.cancelled->load()) {
      ++it;
      continue;
    }
    curl_multi_remove_handle(m_multi, it->first);
    auto onComplete = std::move(transfer.onComplete);
    it = m_active.erase(it);
    onComplete(transportFailure(kCancelledDescription));
  }
}

CurlHttpClient::CurlHttpClient(std::optional<std::string> extraCaFile)
    : m_session(std::make_unique<Session>(std::move(extraCaFile))) {}

CurlHttpClient::~CurlHttpClient() = default;

bool CurlHttpClient::isValidUrl(std::string_view url) const {
  if (url.find('\0') != std::string_view::npos) {
    return false;
  }
  CURLU* parsed = curl_url();
  if (parsed == nullptr) {
    return false;
  }
  bool valid = curl_url_set(parsed, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK;
  char* scheme = nullptr;
  if (valid && curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
    const std::string_view name(scheme);
    valid = name == "http" || name == "https";
    curl_free(scheme);
  } else {
    valid = false;
  }
  char* host = nullptr;
  if (valid && curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    valid = host[0] != '\0';
    curl_free(host);
  } else {
    valid = false;
  }
  curl_url_cleanup(parsed);
  return valid;
}

void CurlHttpClient::send(HttpRequest request, Completion<HttpResponse> onComplete) {
  m_session->enqueue(std::move(request), std::move(onComplete));
}

}  // namespace proctor

// A configuration file through the settings loader. The problems it reports may quote the
// values of ordinary settings but never a secret's, an unknown key's or a line that is no
// `key = value` (it may be a secret that lost its key); the URLs the client will build must pass
// the https rule as libcurl reads them; values that go into headers must hold no control character.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <curl/curl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/mman.h>

#include "base/loopback.h"
#include "fuzz_support.h"
#include "policy/settings.h"

namespace proctor {
namespace {

using fuzz::check;

// A path to a file in memory that each input replaces.
class MemoryFile {
 public:
  MemoryFile() : m_descriptor(::memfd_create("agent.conf", MFD_CLOEXEC)) {
    check(m_descriptor >= 0, "cannot make the in-memory file");
    m_path = "/proc/self/fd/" + std::to_string(m_descriptor);
  }

  void write(std::string_view text) {
    check(::ftruncate(m_descriptor, 0) == 0, "cannot empty the in-memory file");
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t count =
          ::pwrite(m_descriptor, text.data() + done, text.size() - done, static_cast<off_t>(done));
      check(count > 0, "cannot write the in-memory file");
      done += static_cast<std::size_t>(count);
    }
  }

  const std::string& path() const { return m_path; }

 private:
  int m_descriptor;
  std::string m_path;
};

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// The loader's own texts are written with letters, digits, blanks and "/:=().;,_-'" plus
// double quotes only (the file's path included); a text from the file holding any other byte can
// only reach a problem by being quoted.
bool hasByteOutsideProblemTexts(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const bool alphanumeric =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return !alphanumeric && std::string_view(" /:=().;,_-'\"").find(c) == std::string_view::npos;
  });
}

void checkNotQuoted(const Settings& settings, std::string_view text) {
  if (text.empty() || !hasByteOutsideProblemTexts(text)) {
    return;
  }
  for (const SettingsProblem& problem : settings.problems) {
    check(problem.text.find(text) == std::string::npos, "a problem quotes the file", problem.text);
  }
}

bool isSettingName(std::string_view key) {
  for (const std::string_view name :
       {"policyServiceBaseUrl", "identityProviderBaseUrl", "tokenPath", "clientId", "clientSecret",
        "apiKey", "userAgent", "caFile"}) {
    if (key == name) {
      return true;
    }
  }
  return false;
}

// A URL the client will request: plain http only to a loopback host, as libcurl reads it.
void checkRequestUrl(const std::string& url) {
  CURLU* parsed = curl_url();
  check(parsed != nullptr, "cannot make a libcurl URL handle");
  char* scheme = nullptr;
  char* host = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    const std::string_view name(scheme);
    check(name == "https" || (name == "http" && isLoopbackHost(host)),
          "a request would go out in plain http or another scheme", url);
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(parsed);
}

bool hasControlCharacter(const std::optional<std::string>& value) {
  return value && std::any_of(value->begin(), value->end(), [](char c) {
           return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
         });
}

MemoryFile& configFile() {
  static MemoryFile* const file = new MemoryFile;
  return *file;
}

}  // namespace
}  // namespace proctor

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace proctor;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  MemoryFile& file = configFile();
  file.write(text);

  SettingsSources sources;
  sources.environment = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "PROCTOR_AGENT_CONFIG") {
      return file.path();
    }
    return std::nullopt;
  };
  sources.systemConfigFile = "/nonexistent/agent.conf";
  const Settings settings = loadSettings(sources);

  std::string_view rest = text;
  while (!rest.empty()) {
    const auto lineFeed = rest.find('\n');
    const std::string_view line = trimmed(rest.substr(0, lineFeed));
    rest = lineFeed == std::string_view::npos ? std::string_view() : rest.substr(lineFeed + 1);
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) {
      checkNotQuoted(settings, line);
      continue;
    }
    const std::string_view key = trimmed(line.substr(0, equals));
    const std::string_view value = trimmed(line.substr(equals + 1));
    // A text that is also the value of an ordinary setting may be quoted as that.
    const bool elsewhere = text.find(value) != text.rfind(value);
    if ((key == "clientSecret" || key == "apiKey" || !isSettingName(key)) && !elsewhere) {
      checkNotQuoted(settings, value);
    }
  }

  fuzz::check(!hasControlCharacter(settings.clientId) && !hasControlCharacter(settings.apiKey) &&
                  !hasControlCharacter(settings.userAgent),
              "a header value holds a control character");
  if (settings.policyServiceBaseUrl) {
    checkRequestUrl(*settings.policyServiceBaseUrl + "/v1/devices");
  }
  if (settings.identityProviderBaseUrl) {
    checkRequestUrl(*settings.identityProviderBaseUrl + settings.tokenPath);
  }
  return 0;
}

// The secrets the agent holds, kept out of every log line: whatever a server, a proxy or the
// host sends back, a line never shows the client secret, the API key or an access token.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace proctor {

// A set of secrets, found by what a text means rather than by a list of spellings: the text is
// decoded first (JSON escapes of any character, percent-encoding of either case, HTML character
// references; line breaks dropped, so that a secret split across lines is whole again), and
// each secret is looked for as it is, without its base64 padding, and in base64 (whole, and at
// each alignment inside a longer encoded text) and hex. The spelling in the text is masked.
// Thread-safe; adding is rare, redacting is on every log line and takes no lock while it scans.
class SecretRedactor {
 public:
  static constexpr std::string_view kMask = "***";
  // Access tokens are fresh for every request; the most recent ones are kept.
  static constexpr std::size_t kRecentSecrets = 64;

  SecretRedactor();
  ~SecretRedactor();
  SecretRedactor(const SecretRedactor&) = delete;
  SecretRedactor& operator=(const SecretRedactor&) = delete;

  // Shorter secrets are ignored: masking them would garble every line (settings refuse them).
  static constexpr std::size_t kMinSecretBytes = 8;

  // Kept for the whole run: the client secret and the API key.
  void addLasting(std::string_view secret);
  // Kept while among the last kRecentSecrets added this way: access tokens.
  void addRecent(std::string_view secret);

  // `text` with every occurrence of a secret, in any of its forms, replaced by kMask. Returns
  // `text` itself when it holds none, else a view of `storage`.
  std::string_view redact(std::string_view text, std::string& storage) const;

  struct Redacted {
    std::string_view text;
    // How many bytes of the input `text` stands for.
    std::size_t inputBytes = 0;
  };
  // The same for the start of a long `text` only (a reply body that a line quotes in part):
  // reads at most `maxBytes` of it, and returns the redaction of as much of it as no secret
  // can run past, all of it when it is no longer than `maxBytes`.
  Redacted redactPrefix(std::string_view text, std::size_t maxBytes, std::string& storage) const;

 private:
  class Patterns;
  void rebuild() REQUIRES(m_mutex);

  mutable Mutex m_mutex;
  std::vector<std::string> m_lasting GUARDED_BY(m_mutex);
  std::vector<std::string> m_recent GUARDED_BY(m_mutex);
  std::size_t m_nextRecent GUARDED_BY(m_mutex) = 0;
  // Replaced whole on each change, so that a scan needs the lock only to take it.
  std::shared_ptr<const Patterns> m_patterns GUARDED_BY(m_mutex);
};

// The one set every log line is redacted with, shared by the whole agent and its modules.
SecretRedactor& logSecrets();

}  // namespace proctor

#include "base/secret_redaction.h"

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <unordered_map>

#include "base/text.h"

namespace proctor {

namespace {

// The forms a query or a form carries `secret` in: upper- and lower-case hex digits, a space as
// %20 or "+".
std::vector<std::string> percentEncodedForms(std::string_view secret) {
  const std::string upper = percentEncode(secret);
  std::string lower = upper;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    if (lower[i] == '%') {
      lower[i + 1] = asciiToLower(lower[i + 1]);
      lower[i + 2] = asciiToLower(lower[i + 2]);
    }
  }
  std::vector<std::string> forms = {upper, lower};
  for (const auto& form : {upper, lower}) {
    std::string plus;
    for (std::size_t i = 0; i < form.size(); ++i) {
      if (form.compare(i, 3, "%20") == 0) {
        plus.push_back('+');
        i += 2;
      } else {
        plus.push_back(form[i]);
      }
    }
    forms.push_back(std::move(plus));
  }
  return forms;
}

// As a JSON string holds it, the way common writers escape it.
std::string jsonEscaped(std::string_view text, bool escapeSlash) {
  std::string escaped;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || (c == '/' && escapeSlash)) {
      escaped.push_back('\\');
      escaped.push_back(c);
    } else if (byte < 0x20) {
      escaped.append("\\u").append(formatHex(byte, 4, HexCase::lower));
    } else {
      escaped.push_back(c);
    }
  }
  return escaped;
}

std::uint16_t pairAt(std::string_view text, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(text[at]) << 8 |
                                    static_cast<unsigned char>(text[at + 1]));
}

}  // namespace

// Every form of every secret, looked up by its first two bytes so that a scan costs one table
// lookup per byte of text.
class SecretRedactor::Patterns {
 public:
  explicit Patterns(const std::vector<std::string>& secrets) {
    for (const auto& secret : secrets) {
      for (auto& form : percentEncodedForms(secret)) {
        add(std::move(form));
      }
      for (const bool slash : {false, true}) {
        add(jsonEscaped(secret, slash));
      }
      add(secret);
    }
    for (auto& [pair, patterns] : m_byPair) {
      std::sort(patterns.begin(), patterns.end(),
                [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    }
  }

  bool empty() const { return m_byPair.empty() && m_singleBytes.none(); }

  // The length of the longest form starting at `text[at]`, or 0.
  std::size_t matchAt(std::string_view text, std::size_t at) const {
    if (at + 1 < text.size()) {
      const std::uint16_t pair = pairAt(text, at);
      if (m_pairs[pair]) {
        for (const auto& pattern : m_byPair.at(pair)) {
          if (text.substr(at).starts_with(pattern)) {
            return pattern.size();
          }
        }
      }
    }
    return m_singleBytes[static_cast<unsigned char>(text[at])] ? 1 : 0;
  }

 private:
  void add(std::string pattern) {
    if (pattern.size() == 1) {
      m_singleBytes.set(static_cast<unsigned char>(pattern[0]));
      return;
    }
    const std::uint16_t pair = pairAt(pattern, 0);
    auto& patterns = m_byPair[pair];
    if (std::find(patterns.begin(), patterns.end(), pattern) == patterns.end()) {
      patterns.push_back(std::move(pattern));
    }
    m_pairs[pair] = true;
  }

  std::bitset<256> m_singleBytes;
  std::bitset<65536> m_pairs;
  std::unordered_map<std::uint16_t, std::vector<std::string>> m_byPair;
};

SecretRedactor::SecretRedactor() = default;
SecretRedactor::~SecretRedactor() = default;

void SecretRedactor::addLasting(std::string_view secret) {
  if (secret.empty()) {
    return;
  }
  MutexLock lock(m_mutex);
  if (std::find(m_lasting.begin(), m_lasting.end(), secret) == m_lasting.end()) {
    m_lasting.emplace_back(secret);
    rebuild();
  }
}

void SecretRedactor::addRecent(std::string_view secret) {
  if (secret.empty()) {
    return;
  }
  MutexLock lock(m_mutex);
  if (std::find(m_recent.begin(), m_recent.end(), secret) != m_recent.end()) {
    return;
  }
  if (m_recent.size() < kRecentSecrets) {
    m_recent.emplace_back(secret);
  } else {
    m_recent[m_nextRecent] = std::string(secret);
    m_nextRecent = (m_nextRecent + 1) % kRecentSecrets;
  }
  rebuild();
}

void SecretRedactor::rebuild() {
  std::vector<std::string> all = m_lasting;
  all.insert(all.end(), m_recent.begin(), m_recent.end());
  m_patterns = std::make_shared<const Patterns>(all);
}

std::string_view SecretRedactor::redact(std::string_view text, std::string& storage) const {
  std::shared_ptr<const Patterns> patterns;
  {
    MutexLock lock(m_mutex);
    patterns = m_patterns;
  }
  if (!patterns || patterns->empty()) {
    return text;
  }
  bool redacted = false;
  std::size_t copied = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = patterns->matchAt(text, at);
    if (length == 0) {
      ++at;
      continue;
    }
    if (!redacted) {
      storage.clear();
      redacted = true;
    }
    storage.append(text.substr(copied, at - copied)).append(kMask);
    at += length;
    copied = at;
  }
  if (!redacted) {
    return text;
  }
  storage.append(text.substr(copied));
  return storage;
}

SecretRedactor& logSecrets() {
  // Never destroyed: a thread may still log while static objects are torn down at exit.
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory)
  static SecretRedactor* const instance = new SecretRedactor;
  return *instance;
}

}  // namespace proctor

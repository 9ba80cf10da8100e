#include "base/secret_redaction.h"

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/text.h"

namespace proctor {

namespace {

constexpr std::string_view kBase64Standard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64UrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// `bytes` in base64 without padding.
std::string base64(std::string_view bytes, std::string_view alphabet) {
  std::string encoded;
  std::uint32_t bits = 0;
  int pending = 0;
  for (const char c : bytes) {
    bits = bits << 8 | static_cast<unsigned char>(c);
    pending += 8;
    while (pending >= 6) {
      pending -= 6;
      encoded.push_back(alphabet[(bits >> pending) & 0x3f]);
    }
  }
  if (pending > 0) {
    encoded.push_back(alphabet[(bits << (6 - pending)) & 0x3f]);
  }
  return encoded;
}

// The base64 forms of `secret`: whole (with and without padding), and the characters that only
// its bytes decide at each of the three alignments it may have inside a longer encoded text
// (such as "client:secret" in a Basic authorization).
std::vector<std::string> base64Forms(std::string_view secret) {
  std::vector<std::string> forms;
  for (const std::string_view alphabet : {kBase64Standard, kBase64UrlSafe}) {
    std::string whole = base64(secret, alphabet);
    forms.push_back(whole + std::string((4 - whole.size() % 4) % 4, '='));
    forms.push_back(whole);
    for (std::size_t shift = 0; shift < 3; ++shift) {
      const std::string encoded = base64(std::string(shift, '\0') + std::string(secret), alphabet);
      // Character i covers bits [6i, 6i + 6) of the shifted bytes.
      const std::size_t first = (8 * shift + 5) / 6;
      const std::size_t end = 8 * (shift + secret.size()) / 6;
      if (end > first) {
        forms.push_back(encoded.substr(first, end - first));
      }
    }
  }
  return forms;
}

std::string hex(std::string_view bytes, HexCase letterCase) {
  std::string encoded;
  for (const char c : bytes) {
    encoded += formatHex(static_cast<unsigned char>(c), 2, letterCase);
  }
  return encoded;
}

// Every spelling of `secret` in text that has been decoded (see DecodedText): as it is, with a
// space as "+" (forms), without the padding of a base64 secret, and its base64 and hex forms.
std::vector<std::string> formsOf(std::string_view secret) {
  std::vector<std::string> forms = {std::string(secret)};
  std::string plus(secret);
  std::replace(plus.begin(), plus.end(), ' ', '+');
  forms.push_back(std::move(plus));
  const auto unpadded = secret.find_last_not_of('=');
  if (unpadded != std::string_view::npos && unpadded + 1 < secret.size()) {
    forms.emplace_back(secret.substr(0, unpadded + 1));
  }
  for (auto& form : base64Forms(secret)) {
    forms.push_back(std::move(form));
  }
  forms.push_back(hex(secret, HexCase::lower));
  forms.push_back(hex(secret, HexCase::upper));
  return forms;
}

void appendUtf8(std::string& text, std::uint32_t codePoint) {
  if (codePoint < 0x80) {
    text.push_back(static_cast<char>(codePoint));
  } else if (codePoint < 0x800) {
    text.push_back(static_cast<char>(0xC0 | codePoint >> 6));
    text.push_back(static_cast<char>(0x80 | (codePoint & 0x3f)));
  } else if (codePoint < 0x10000) {
    text.push_back(static_cast<char>(0xE0 | codePoint >> 12));
    text.push_back(static_cast<char>(0x80 | (codePoint >> 6 & 0x3f)));
    text.push_back(static_cast<char>(0x80 | (codePoint & 0x3f)));
  } else {
    text.push_back(static_cast<char>(0xF0 | codePoint >> 18));
    text.push_back(static_cast<char>(0x80 | (codePoint >> 12 & 0x3f)));
    text.push_back(static_cast<char>(0x80 | (codePoint >> 6 & 0x3f)));
    text.push_back(static_cast<char>(0x80 | (codePoint & 0x3f)));
  }
}

std::optional<std::uint32_t> hexAt(std::string_view text, std::size_t at, std::size_t digits) {
  if (at + digits > text.size()) {
    return std::nullopt;
  }
  const auto value = parseHex(text.substr(at, digits));
  return value ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*value)) : std::nullopt;
}

// Whether a text needs decoding before it is scanned: it holds an escape or a line break.
bool mayHoldEncodedText(std::string_view text) {
  return text.find_first_of("\\%&\r\n") != std::string_view::npos;
}

// What a text means, whatever spelling carried it: JSON escapes (\u of any character, and the
// short ones), percent-encoding of either case, HTML character references, and line breaks
// (dropped, so that a secret split across lines is whole again). Each decoded byte knows where
// in the text its spelling starts, so that a match masks the spelling.
class DecodedText {
 public:
  explicit DecodedText(std::string_view text) : m_text(text) {
    m_bytes.reserve(text.size());
    m_starts.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
      at = decodeAt(at);
    }
  }

  std::string_view bytes() const { return m_bytes; }
  // Where the spelling of decoded byte `index` starts in the text; the text's size past the end.
  std::size_t startOf(std::size_t index) const {
    return index < m_starts.size() ? m_starts[index] : m_text.size();
  }
  // Where the spelling of the decoded bytes [first, end) ends in the text: at the start of the
  // next spelling, line breaks in between included.
  std::size_t endOf(std::size_t end) const {
    const std::size_t last = m_starts[end - 1];
    while (end < m_starts.size() && m_starts[end] == last) {
      ++end;
    }
    return startOf(end);
  }

 private:
  // Decodes the spelling at `at`; returns where the next one starts.
  std::size_t decodeAt(std::size_t at) {
    const char c = m_text[at];
    if (c == '\r' || c == '\n') {
      return at + 1;
    }
    if (c == '\\' && at + 1 < m_text.size()) {
      if (auto next = jsonEscape(at)) {
        return *next;
      }
    } else if (c == '%') {
      if (auto value = hexAt(m_text, at + 1, 2)) {
        if (*value != '\r' && *value != '\n') {
          add(static_cast<char>(*value), at);
        }
        return at + 3;
      }
    } else if (c == '&') {
      if (auto next = characterReference(at)) {
        return *next;
      }
    }
    add(c, at);
    return at + 1;
  }

  std::optional<std::size_t> jsonEscape(std::size_t at) {
    const char kind = m_text[at + 1];
    if (kind == 'u') {
      auto unit = hexAt(m_text, at + 2, 4);
      if (!unit) {
        return std::nullopt;
      }
      std::size_t next = at + 6;
      std::uint32_t codePoint = *unit;
      if (codePoint >= 0xD800 && codePoint < 0xDC00 && m_text.substr(next, 2) == "\\u") {
        if (auto low = hexAt(m_text, next + 2, 4); low && *low >= 0xDC00 && *low < 0xE000) {
          codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (*low - 0xDC00);
          next += 6;
        }
      }
      if (codePoint >= 0xD800 && codePoint < 0xE000) {
        return std::nullopt;
      }
      if (codePoint != '\r' && codePoint != '\n') {
        addUtf8(codePoint, at);
      }
      return next;
    }
    constexpr std::string_view kShort = "\"\\/btf";
    constexpr std::string_view kMeaning = "\"\\/\b\t\f";
    if (const auto found = kShort.find(kind); found != std::string_view::npos) {
      add(kMeaning[found], at);
      return at + 2;
    }
    if (kind == 'n' || kind == 'r') {
      return at + 2;
    }
    return std::nullopt;
  }

  // "&#65;", "&#x41;" and the named references of the characters a secret may hold.
  std::optional<std::size_t> characterReference(std::size_t at) {
    const auto end = m_text.find(';', at);
    if (end == std::string_view::npos || end - at > 10) {
      return std::nullopt;
    }
    const std::string_view name = m_text.substr(at + 1, end - at - 1);
    std::optional<std::uint32_t> codePoint;
    if (name.starts_with("#x") || name.starts_with("#X")) {
      const auto value = parseHex(name.substr(2));
      codePoint = value && *value <= 0x10FFFF ? std::optional<std::uint32_t>(*value) : std::nullopt;
    } else if (name.starts_with('#') && name.size() > 1 && name.size() <= 8 &&
               name.find_first_not_of("0123456789", 1) == std::string_view::npos) {
      const auto value = std::stoul(std::string(name.substr(1)));
      codePoint = value <= 0x10FFFF ? std::optional<std::uint32_t>(value) : std::nullopt;
    } else {
      static const std::unordered_map<std::string_view, char> kNamed = {
          {"amp", '&'},    {"lt", '<'},     {"gt", '>'},     {"quot", '"'},  {"apos", '\''},
          {"plus", '+'},   {"sol", '/'},    {"equals", '='}, {"colon", ':'}, {"num", '#'},
          {"percnt", '%'}, {"lowbar", '_'}, {"period", '.'}, {"minus", '-'}, {"hyphen", '-'}};
      if (const auto found = kNamed.find(name); found != kNamed.end()) {
        codePoint = static_cast<unsigned char>(found->second);
      }
    }
    if (!codePoint || (*codePoint >= 0xD800 && *codePoint < 0xE000)) {
      return std::nullopt;
    }
    addUtf8(*codePoint, at);
    return end + 1;
  }

  void add(char c, std::size_t start) {
    m_bytes.push_back(c);
    m_starts.push_back(static_cast<std::uint32_t>(start));
  }

  void addUtf8(std::uint32_t codePoint, std::size_t start) {
    appendUtf8(m_bytes, codePoint);
    m_starts.resize(m_bytes.size(), static_cast<std::uint32_t>(start));
  }

  std::string_view m_text;
  std::string m_bytes;
  std::vector<std::uint32_t> m_starts;
};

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
      for (auto& form : formsOf(secret)) {
        add(std::move(form));
      }
    }
    for (auto& [pair, patterns] : m_byPair) {
      std::sort(patterns.begin(), patterns.end(),
                [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    }
  }

  bool empty() const { return m_byPair.empty(); }
  std::size_t longest() const { return m_longest; }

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
    return 0;
  }

 private:
  void add(std::string pattern) {
    if (pattern.size() < 2) {
      return;
    }
    m_longest = std::max(m_longest, pattern.size());
    const std::uint16_t pair = pairAt(pattern, 0);
    auto& patterns = m_byPair[pair];
    if (std::find(patterns.begin(), patterns.end(), pattern) == patterns.end()) {
      patterns.push_back(std::move(pattern));
    }
    m_pairs[pair] = true;
  }

  std::bitset<65536> m_pairs;
  std::unordered_map<std::uint16_t, std::vector<std::string>> m_byPair;
  std::size_t m_longest = 0;
};

SecretRedactor::SecretRedactor() = default;
SecretRedactor::~SecretRedactor() = default;

void SecretRedactor::addLasting(std::string_view secret) {
  if (secret.size() < kMinSecretBytes) {
    return;
  }
  MutexLock lock(m_mutex);
  if (std::find(m_lasting.begin(), m_lasting.end(), secret) == m_lasting.end()) {
    m_lasting.emplace_back(secret);
    rebuild();
  }
}

void SecretRedactor::addRecent(std::string_view secret) {
  if (secret.size() < kMinSecretBytes) {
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
  return redactPrefix(text, text.size(), storage).text;
}

SecretRedactor::Redacted SecretRedactor::redactPrefix(std::string_view text,
                                                      std::size_t maxBytes,
                                                      std::string& storage) const {
  std::shared_ptr<const Patterns> patterns;
  {
    MutexLock lock(m_mutex);
    patterns = m_patterns;
  }
  const bool whole = text.size() <= maxBytes;
  if (!patterns || patterns->empty()) {
    return {whole ? text : text.substr(0, maxBytes), whole ? text.size() : maxBytes};
  }
  const std::string_view window = text.substr(0, maxBytes);
  // Ranges of `window` to mask, in order, and how far the scan may vouch for.
  std::vector<std::pair<std::size_t, std::size_t>> masked;
  std::size_t covered = window.size();
  const auto scan = [&](std::string_view bytes, auto&& startOf, auto&& endOf) {
    // A form starting after `limit` might run past the window: the scan stops there.
    const std::size_t limit =
        whole ? bytes.size()
              : (bytes.size() > patterns->longest() ? bytes.size() - patterns->longest() : 0);
    std::size_t at = 0;
    while (at < limit) {
      const std::size_t length = patterns->matchAt(bytes, at);
      if (length == 0) {
        ++at;
        continue;
      }
      const std::size_t from = startOf(at);
      const std::size_t to = endOf(at + length);
      if (!masked.empty() && from < masked.back().second) {
        masked.back().second = std::max(masked.back().second, to);
      } else {
        masked.emplace_back(from, to);
      }
      at += length;
    }
    if (!whole) {
      covered = std::max(startOf(at), masked.empty() ? 0 : masked.back().second);
    }
  };
  if (!mayHoldEncodedText(window)) {
    scan(
        window, [](std::size_t at) { return at; }, [](std::size_t end) { return end; });
  } else {
    const DecodedText decoded(window);
    scan(
        decoded.bytes(), [&](std::size_t at) { return decoded.startOf(at); },
        [&](std::size_t end) { return decoded.endOf(end); });
  }
  if (masked.empty()) {
    return {window.substr(0, covered), covered};
  }
  storage.clear();
  std::size_t copied = 0;
  for (const auto& [from, to] : masked) {
    storage.append(window.substr(copied, from - copied)).append(kMask);
    copied = to;
  }
  if (copied < covered) {
    storage.append(window.substr(copied, covered - copied));
  }
  return {storage, covered};
}

SecretRedactor& logSecrets() {
  // Never destroyed: a thread may still log while static objects are torn down at exit.
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory)
  static SecretRedactor* const instance = new SecretRedactor;
  return *instance;
}

}  // namespace proctor

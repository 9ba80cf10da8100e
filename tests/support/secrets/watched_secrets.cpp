/*
 * Keeps a process-wide list of secrets and searches lines for them. Fixed values and live sources
 * sit in one registry behind one mutex; retiring a source turns its current values into fixed
 * ones. A check first copies all values under the lock, then indexes their spellings and scans the
 * lines without it.
 */
#include "support/secrets/watched_secrets.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <gtest/gtest.h>
#include <mutex>
#include <unordered_map>

#include "support/secrets/secret_forms.h"

namespace proctor::testing {

namespace {

// The source pointers are not owned. Each source removes itself in retire(), which its destructor
// calls, so no pointer outlives its object.
struct Registry {
  std::mutex mutex;
  std::vector<WatchedSecret> fixed;
  std::vector<WatchedSecretSource*> sources;
};

Registry& registry() {
  // Built on first use, so a source with static storage can register during start-up. As the
  // source's constructor calls this, the registry is complete before the source is and is
  // destroyed after it.
  static Registry instance;
  return instance;
}

// The caller must hold the mutex. A value already present is not added again and keeps the kind it
// was first given.
void addFixed(Registry& secrets, std::string_view kind, std::string value) {
  if (value.empty()) {
    return;
  }
  const bool known =
      std::any_of(secrets.fixed.begin(), secrets.fixed.end(),
                  [&](const WatchedSecret& secret) { return secret.value == value; });
  if (!known) {
    secrets.fixed.push_back({std::string(kind), std::move(value)});
  }
}

// `list`'s values, or a test failure when it cannot be read.
std::vector<std::string> read(const std::string& kind, const WatchedSecretSource::List& list) {
  // An exception becomes a test failure because retire() gets here from a destructor, and one
  // escaping there would end the process. The callers hold the registry's mutex, which is not
  // recursive, so `list` must not call anything that takes it.
  try {
    return list();
  } catch (const std::exception& error) {
    ADD_FAILURE() << "cannot read the " << kind << " values to look for: " << error.what();
    return {};
  }
}

std::string masked(std::string line, const std::vector<WatchedSecret>& secrets) {
  for (const auto& secret : secrets) {
    const std::string mask = "<" + secret.kind + ">";
    // The search resumes behind the mask, since a mask may contain the value: "key" of kind "API
    // key" would otherwise be replaced forever. Values must not be empty, which addFixed() and
    // watchedSecrets() ensure.
    for (auto at = line.find(secret.value); at != std::string::npos;
         at = line.find(secret.value, at + mask.size())) {
      line.replace(at, secret.value.size(), mask);
    }
  }
  return line;
}

}  // namespace

void watchSecret(std::string_view kind, std::string value) {
  Registry& secrets = registry();
  std::lock_guard lock(secrets.mutex);
  addFixed(secrets, kind, std::move(value));
}

WatchedSecretSource::WatchedSecretSource(std::string kind, List list)
    : m_kind(std::move(kind)), m_list(std::move(list)) {
  Registry& secrets = registry();
  std::lock_guard lock(secrets.mutex);
  // Comes last, when the members are set: once the lock is released, another thread's check may
  // read this source.
  secrets.sources.push_back(this);
}

WatchedSecretSource::~WatchedSecretSource() {
  retire();
}

void WatchedSecretSource::retire() {
  Registry& secrets = registry();
  std::lock_guard lock(secrets.mutex);
  // Makes the destructor do nothing after an explicit retire(), when whatever the list read may be
  // gone.
  if (!m_live) {
    return;
  }
  m_live = false;
  std::erase(secrets.sources, this);
  for (auto& value : read(m_kind, m_list)) {
    addFixed(secrets, m_kind, std::move(value));
  }
  // Releases whatever the function captured.
  m_list = nullptr;
}

std::vector<WatchedSecret> watchedSecrets() {
  Registry& secrets = registry();
  std::lock_guard lock(secrets.mutex);
  std::vector<WatchedSecret> all = secrets.fixed;
  for (const WatchedSecretSource* source : secrets.sources) {
    for (auto& value : read(source->m_kind, source->m_list)) {
      if (!value.empty()) {
        all.push_back({source->m_kind, std::move(value)});
      }
    }
  }
  return all;
}

void expectNoWatchedSecret(const std::vector<std::string>& lines, std::string_view where) {
  const std::vector<WatchedSecret> secrets = watchedSecrets();
  if (secrets.empty()) {
    return;
  }
  // Every spelling to look for, by its first four bytes, so that a line costs one lookup per
  // byte however many tokens were issued.
  struct Spelling {
    std::string text;
    // Index into `secrets`, used to name the kind in a failure.
    std::size_t secret;
    bool encoded;
  };
  std::unordered_map<std::uint32_t, std::vector<Spelling>> byPrefix;
  const auto prefixAt = [](std::string_view text, std::size_t at) {
    std::uint32_t prefix = 0;
    // Copying works at any alignment. Byte order does not matter, as spellings and lines are read
    // alike, but four bytes must be there from `at`.
    std::memcpy(&prefix, text.data() + at, sizeof prefix);
    return prefix;
  };
  std::vector<std::string> shortValues;
  for (std::size_t index = 0; index < secrets.size(); ++index) {
    if (secrets[index].value.size() < sizeof(std::uint32_t)) {
      continue;
    }
    std::vector<std::string> spellings = encodedForms(secrets[index].value);
    // The plain value goes first, so index 0 is the only spelling not marked as encoded.
    spellings.insert(spellings.begin(), secrets[index].value);
    for (std::size_t i = 0; i < spellings.size(); ++i) {
      if (spellings[i].size() >= sizeof(std::uint32_t)) {
        byPrefix[prefixAt(spellings[i], 0)].push_back({spellings[i], index, i > 0});
      }
    }
  }
  const auto find = [&](std::string_view text) -> const Spelling* {
    for (std::size_t at = 0; at + sizeof(std::uint32_t) <= text.size(); ++at) {
      const auto found = byPrefix.find(prefixAt(text, at));
      if (found == byPrefix.end()) {
        continue;
      }
      for (const auto& spelling : found->second) {
        // An equal prefix only makes a candidate; the whole spelling has to match here.
        if (text.substr(at).starts_with(spelling.text)) {
          return &spelling;
        }
      }
    }
    return nullptr;
  };
  for (std::size_t index = 0; index < lines.size(); ++index) {
    const std::string meaning = meaningOf(lines[index]);
    std::string lower = meaning;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    // The raw line goes first because decoding can change a value: one holding "%41" would turn
    // into "A". The lower-cased text comes last and catches upper-case hex.
    const Spelling* found = find(lines[index]);
    if (found == nullptr) {
      found = find(meaning);
    }
    if (found == nullptr) {
      found = find(lower);
    }
    if (found != nullptr) {
      const bool spelledOtherwise =
          found->encoded || lines[index].find(found->text) == std::string::npos;
      ADD_FAILURE() << "the " << secrets[found->secret].kind << " appears in " << where << " (line "
                    << index << (spelledOtherwise ? ", encoded or escaped" : "")
                    << "): " << masked(lines[index], secrets);
    }
  }
}

}  // namespace proctor::testing

#include "support/secrets/watched_secrets.h"

#include <algorithm>
#include <exception>
#include <gtest/gtest.h>
#include <mutex>

namespace proctor::testing {

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<WatchedSecret> fixed;
  std::vector<WatchedSecretSource*> sources;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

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
  secrets.sources.push_back(this);
}

WatchedSecretSource::~WatchedSecretSource() {
  retire();
}

void WatchedSecretSource::retire() {
  Registry& secrets = registry();
  std::lock_guard lock(secrets.mutex);
  if (!m_live) {
    return;
  }
  m_live = false;
  std::erase(secrets.sources, this);
  for (auto& value : read(m_kind, m_list)) {
    addFixed(secrets, m_kind, std::move(value));
  }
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
  for (std::size_t index = 0; index < lines.size(); ++index) {
    for (const auto& secret : secrets) {
      if (lines[index].find(secret.value) != std::string::npos) {
        ADD_FAILURE() << "the " << secret.kind << " appears in " << where << " (line " << index
                      << "): " << masked(lines[index], secrets);
        break;
      }
    }
  }
}

}  // namespace proctor::testing

// Secrets that no line the agent writes may hold: the client secret, the API key and every
// access token a local policy service issued while the test process ran.
//
//   watchSecret("client secret", service.clientSecret());
//   WatchedSecretSource tokens("access token", [&] { return service.issuedTokens(); });
//   expectNoWatchedSecret(agent.lines(), "a line the agent wrote");
//
// What is watched stays watched until the process ends, so a check made after a service has
// gone still covers what it handed out. Thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace proctor::testing {

struct WatchedSecret {
  // What the value is ("API key"), shown in failure messages instead of the value.
  std::string kind;
  std::string value;
};

// Watches `value` from now on. Empty values are ignored.
void watchSecret(std::string_view kind, std::string value);

// Watches every value `list` returns: read afresh at each check while the source is live, and
// once more when it is retired, after which those values stay watched.
class WatchedSecretSource {
 public:
  using List = std::function<std::vector<std::string>()>;

  WatchedSecretSource(std::string kind, List list);
  // Retires the source if it is still live.
  ~WatchedSecretSource();
  WatchedSecretSource(const WatchedSecretSource&) = delete;
  WatchedSecretSource& operator=(const WatchedSecretSource&) = delete;

  // Reads the list a last time and keeps its values; `list` is never called again. Call it
  // while what `list` reads is still reachable.
  void retire();

 private:
  friend std::vector<WatchedSecret> watchedSecrets();

  std::string m_kind;
  List m_list;
  bool m_live = true;
};

// Every value watched now; a source that cannot be read adds a test failure.
std::vector<WatchedSecret> watchedSecrets();

// Adds a test failure for each of `lines` holding a watched value, naming `where`, the line's
// index and the value's kind; the line is shown with the value masked. A value is looked for as
// it is and in every spelling of support/secrets/secret_forms.h: in the line decoded, without
// base64 padding, in base64 and in hex.
void expectNoWatchedSecret(const std::vector<std::string>& lines, std::string_view where);

}  // namespace proctor::testing

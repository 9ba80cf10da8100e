// A TCP relay between the agent and the local policy service that a test switches between
// relaying and the transport faults of a misbehaving server.
//
//   FaultProxy identityProvider(service.port());    // agent -> proxy -> service
//   ... PROCTOR_IDENTITY_PROVIDER_URL=identityProvider.baseUrl() ...
//   identityProvider.setMode(FaultProxy::Mode::refuse);
//   identityProvider.setMode(FaultProxy::Mode::relay, stranger.port());   // an untrusted server
//
// TLS runs end to end through the relay: the agent sees the upstream server's certificate.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace proctor::testing {

// 127.0.0.1:port.
sockaddr_in loopbackAddress(int port);

class FaultProxy {
 public:
  enum class Mode {
    // Passes bytes both ways between each connection and the upstream port.
    relay,
    // The port stays the proxy's but nothing listens on it: connections are refused.
    refuse,
    // Connections are accepted and held open; nothing is ever sent on them.
    silent,
    // Each connection receives bytes that are no TLS record, then is closed.
    garbage,
  };

  // Relays from a free loopback port of its own to 127.0.0.1:upstreamPort.
  explicit FaultProxy(int upstreamPort);
  // Ends every connection and frees the port.
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int port() const { return m_port; }
  // "https://127.0.0.1:PORT".
  std::string baseUrl() const;

  // Ends every connection open now, then behaves as `mode`, relaying to `upstreamPort` from
  // now on when one is given. Returns once the change is in effect.
  void setMode(Mode mode, std::optional<int> upstreamPort = std::nullopt);
  // Connections accepted since construction, in any mode.
  int connectionsAccepted() const { return m_accepted.load(); }

 private:
  struct Connection;

  void run();
  void apply(Mode mode);
  void accept();
  void endConnections();

  int m_port = 0;
  int m_listener = -1;
  bool m_listening = false;
  int m_wake = -1;
  std::atomic<int> m_accepted{0};
  // Only the accepting thread touches the connections and the listener.
  std::vector<std::unique_ptr<Connection>> m_connections;

  std::mutex m_mutex;
  std::condition_variable m_applied;
  Mode m_mode = Mode::relay;
  int m_upstreamPort = 0;
  std::uint64_t m_requested = 0;
  std::uint64_t m_done = 0;
  bool m_stopping = false;
  std::thread m_thread;
};

}  // namespace proctor::testing

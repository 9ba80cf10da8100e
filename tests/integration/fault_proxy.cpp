#include "fault_proxy.h"

#include <poll.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>

namespace proctor::testing {

namespace {

using namespace std::string_view_literals;

// A TLS client reads this as a record of an unknown type and version and gives up.
constexpr std::string_view kGarbage = "\x15\x7f\x7f\x00\x10 not a TLS record at all \xff\xfe"sv;

// A socket bound to 127.0.0.1:port (0 for a free one), not listening yet. Another socket may
// take the same port while this one does not listen.
int boundSocket(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in address = loopbackAddress(port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const std::string reason = std::strerror(errno);
    if (fd >= 0) {
      ::close(fd);
    }
    throw std::runtime_error("FaultProxy: cannot bind a loopback port: " + reason);
  }
  return fd;
}

int localPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A listening socket on a free loopback port. It is bound to the port by number, because a
// socket bound to port 0 gives its port back when it stops listening.
int listenerOnFreePort() {
  const int probe = boundSocket(0);
  const int listener = boundSocket(localPort(probe));
  ::close(probe);
  if (::listen(listener, 64) != 0) {
    ::close(listener);
    throw std::runtime_error("FaultProxy: cannot listen");
  }
  return listener;
}

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::send(fd, data, size, MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Copies `from` to `to` until either side ends, then passes the end on.
void pump(int from, int to) {
  std::array<char, 16384> buffer;
  for (;;) {
    const ssize_t count = ::read(from, buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0 || !writeAll(to, buffer.data(), static_cast<std::size_t>(count))) {
      break;
    }
  }
  ::shutdown(to, SHUT_WR);
  ::shutdown(from, SHUT_RD);
}

}  // namespace

sockaddr_in loopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

struct FaultProxy::Connection {
  int client = -1;
  int upstream = -1;
  std::thread toUpstream;
  std::thread toClient;

  ~Connection() {
    // Wakes both pumps: their reads return at once.
    for (const int fd : {client, upstream}) {
      if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
      }
    }
    for (std::thread* pumpThread : {&toUpstream, &toClient}) {
      if (pumpThread->joinable()) {
        pumpThread->join();
      }
    }
    for (const int fd : {client, upstream}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
};

FaultProxy::FaultProxy(int upstreamPort) : m_upstreamPort(upstreamPort) {
  m_listener = listenerOnFreePort();
  m_port = localPort(m_listener);
  m_listening = true;
  m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  m_thread = std::thread([this] { run(); });
}

FaultProxy::~FaultProxy() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  const std::uint64_t one = 1;
  while (::write(m_wake, &one, sizeof one) < 0 && errno == EINTR) {
  }
  m_thread.join();
  ::close(m_wake);
}

std::string FaultProxy::baseUrl() const {
  return "https://127.0.0.1:" + std::to_string(m_port);
}

void FaultProxy::setMode(Mode mode, std::optional<int> upstreamPort) {
  std::unique_lock lock(m_mutex);
  m_mode = mode;
  if (upstreamPort) {
    m_upstreamPort = *upstreamPort;
  }
  const std::uint64_t generation = ++m_requested;
  const std::uint64_t one = 1;
  while (::write(m_wake, &one, sizeof one) < 0 && errno == EINTR) {
  }
  m_applied.wait(lock, [&] { return m_done >= generation; });
}

void FaultProxy::run() {
  for (;;) {
    std::array<pollfd, 2> fds{{{m_wake, POLLIN, 0}, {m_listening ? m_listener : -1, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
      break;
    }
    if (fds[0].revents != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] const auto ignored = ::read(m_wake, &count, sizeof count);
      std::unique_lock lock(m_mutex);
      if (m_stopping) {
        break;
      }
      const Mode mode = m_mode;
      const std::uint64_t generation = m_requested;
      lock.unlock();
      apply(mode);
      lock.lock();
      m_done = generation;
      m_applied.notify_all();
      continue;
    }
    if (fds[1].revents != 0) {
      accept();
    }
  }
  endConnections();
  ::close(m_listener);
}

void FaultProxy::apply(Mode mode) {
  endConnections();
  if (mode == Mode::refuse && m_listening) {
    // Shutting a listening socket down makes it stop listening (on Linux) and keeps its port,
    // so the system refuses connections as it does for a port nobody listens on, and no other
    // socket can take the port meanwhile.
    ::shutdown(m_listener, SHUT_RD);
    m_listening = false;
  } else if (mode != Mode::refuse && !m_listening) {
    ::listen(m_listener, 64);
    m_listening = true;
  }
}

void FaultProxy::accept() {
  const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) {
    return;
  }
  ++m_accepted;
  Mode mode;
  int upstreamPort;
  {
    std::lock_guard lock(m_mutex);
    mode = m_mode;
    upstreamPort = m_upstreamPort;
  }
  auto connection = std::make_unique<Connection>();
  connection->client = client;
  if (mode == Mode::garbage) {
    // Held until the next change, so the client reads the bytes and an orderly end rather
    // than a reset.
    writeAll(client, kGarbage.data(), kGarbage.size());
    ::shutdown(client, SHUT_WR);
  } else if (mode == Mode::relay) {
    connection->upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopbackAddress(upstreamPort);
    if (connection->upstream < 0 ||
        ::connect(connection->upstream, reinterpret_cast<const sockaddr*>(&address),
                  sizeof address) != 0) {
      return;
    }
    const int upstream = connection->upstream;
    connection->toUpstream = std::thread([client, upstream] { pump(client, upstream); });
    connection->toClient = std::thread([client, upstream] { pump(upstream, client); });
  }
  m_connections.push_back(std::move(connection));
}

void FaultProxy::endConnections() {
  m_connections.clear();
}

}  // namespace proctor::testing

// The relay's refusal is the system's own: a connection to its port is refused as to a port
// nobody listens on, the port stays the relay's meanwhile, and relaying resumes on it.
#include "fault_proxy.h"

#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

namespace proctor {
namespace {

using testing::FaultProxy;
using namespace std::chrono_literals;

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

// 0 when `call` succeeds on a fresh TCP socket, else its errno.
template <typename Call>
int errorOf(int port, Call call) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback(port);
  const int error =
      call(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

TEST(FaultProxyTest, RefusesOnItsOwnPortAndRelaysAgain) {
  // The upstream only needs to take connections.
  const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  ASSERT_EQ(::bind(upstream, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(upstream, 16), 0);
  socklen_t length = sizeof address;
  ::getsockname(upstream, reinterpret_cast<sockaddr*>(&address), &length);
  FaultProxy proxy(ntohs(address.sin_port));

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    proxy.setMode(FaultProxy::Mode::refuse);
    EXPECT_EQ(errorOf(proxy.port(), ::connect), ECONNREFUSED);
    EXPECT_EQ(errorOf(proxy.port(), ::bind), EADDRINUSE) << "the port left the relay";

    proxy.setMode(FaultProxy::Mode::relay);
    const int accepted = proxy.connectionsAccepted();
    EXPECT_EQ(errorOf(proxy.port(), ::connect), 0);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (proxy.connectionsAccepted() == accepted && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_GT(proxy.connectionsAccepted(), accepted);
  }
  ::close(upstream);
}

}  // namespace
}  // namespace proctor

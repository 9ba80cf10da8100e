// The relay's refusal is the system's own: a connection to its port is refused as to a port
// nobody listens on, the port stays the relay's meanwhile, and relaying resumes on it.
#include "fault_proxy.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>

#include "support/test_time.h"

namespace proctor {
namespace {

using testing::FaultProxy;
using namespace std::chrono_literals;

// 0 when `call` succeeds on a fresh TCP socket, else its errno.
template <typename Call>
int errorOf(int port, Call call) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = testing::loopbackAddress(port);
  const int error =
      call(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

TEST(FaultProxyTest, RefusesOnItsOwnPortAndRelaysAgain) {
  // The upstream only needs to take connections.
  FaultProxy upstream(0);
  upstream.setMode(FaultProxy::Mode::silent);
  FaultProxy proxy(upstream.port());

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    proxy.setMode(FaultProxy::Mode::refuse);
    EXPECT_EQ(errorOf(proxy.port(), ::connect), ECONNREFUSED);
    EXPECT_EQ(errorOf(proxy.port(), ::bind), EADDRINUSE) << "the port left the relay";

    proxy.setMode(FaultProxy::Mode::relay);
    const int accepted = proxy.connectionsAccepted();
    EXPECT_EQ(errorOf(proxy.port(), ::connect), 0);
    const auto deadline = testing::deadlineAfter(10s);
    while (proxy.connectionsAccepted() == accepted && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_GT(proxy.connectionsAccepted(), accepted);
  }
}

}  // namespace
}  // namespace proctor

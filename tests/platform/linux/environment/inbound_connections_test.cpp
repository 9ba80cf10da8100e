// Inbound connections over a real veth pair: the test makes a user and network namespace of its
// own holding one end, and a second network namespace holding the peer's end.
#include "platform/linux/environment/inbound_connections.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>

#include "support/test_time.h"

namespace proctor {
namespace {

// The Python client in the setup script spells this number out, so both must change together.
constexpr std::uint16_t kPort = 47002;

// Exit statuses of the namespace's first process.
enum Outcome { found = 0, wrong = 1, noNamespace = 2, noNetworkTools = 3 };

// Fills in an address for AF_INET only; with another family the length stays 0 and the connect
// fails. The descriptor is left open because the connection must still exist when the facts are
// read.
int connectTo(int family, const char* address) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto* ipv4 = reinterpret_cast<sockaddr_in*>(&storage);
    ipv4->sin_family = AF_INET;
    ipv4->sin_port = htons(kPort);
    ::inet_pton(AF_INET, address, &ipv4->sin_addr);
    length = sizeof(*ipv4);
  }
  return ::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0 ? fd : -1;
}

// In the namespace: a dual-stack listener of this process; the peer connects over IPv4 and over
// its link-local IPv6 address; this process connects over loopback and to its own address.
int scenario(uid_t outerUid) {
  // Made in one call, so the new user namespace owns the new network namespace and its root may
  // configure the interfaces.
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    return noNamespace;
  }
  // Root inside, so that the commands below keep the namespace's capabilities.
  std::ofstream("/proc/self/setgroups") << "deny";
  // For an outer uid of 1000 this writes "0 1000 1": one id, root inside and 1000 outside.
  std::ofstream("/proc/self/uid_map") << "0 " << outerUid << " 1";
  const int listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int no = 0;
  ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof(no));
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_port = htons(kPort);
  // Listening starts before the script, so the peer's clients can connect as soon as they run. The
  // kernel completes their connections in the backlog of 8 before any accept.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0 ||
      ::listen(listener, 8) != 0) {
    return wrong;
  }
  // The peer's namespace and its clients live until this process ends and the pipe with it.
  int hold[2];
  // The write end closes on exec, so the script's children inherit only the read end. If they held
  // the write end too, their reads would never reach end of file and they would outlive this
  // process.
  if (::pipe(hold) != 0 || ::fcntl(hold[1], F_SETFD, FD_CLOEXEC) != 0) {
    return wrong;
  }
  // The background cat keeps the peer's namespace alive. The shell goes on before unshare has
  // taken effect, so the loop compares namespace links for up to 200 x 0.05 s = 10 s; moving vp
  // earlier would leave it in this namespace. The clients also run in the background, so the
  // script returns while they connect.
  const std::string setup = "HOLD=" + std::to_string(hold[0]) + R"script( sh -c '
    set -e
    command -v ip >/dev/null && command -v python3 >/dev/null || exit 3
    ip link set lo up
    unshare --net cat <&$HOLD >/dev/null & peer=$!
    for i in $(seq 200); do
      [ "$(readlink /proc/$peer/ns/net)" != "$(readlink /proc/self/ns/net)" ] && break
      sleep 0.05
    done
    ip link add vh type veth peer name vp
    ip link set vp netns /proc/$peer/ns/net
    # Only the addresses below, no link-local address made by the kernel.
    ip link set vh addrgenmode none
    ip addr add 198.18.43.1/30 dev vh
    ip addr add fe80::43:1/64 dev vh nodad
    ip link set vh up
    in_peer() { nsenter --net=/proc/$peer/ns/net "$@"; }
    in_peer ip link set vp addrgenmode none
    in_peer ip addr add 198.18.43.2/30 dev vp
    in_peer ip addr add fe80::43:2/64 dev vp nodad
    in_peer ip link set vp up
    for address in 198.18.43.1 fe80::43:1%vp; do
      in_peer python3 -c "import socket, sys
c = socket.create_connection((sys.argv[1], 47002), timeout=60)
sys.stdin.read()" $address <&$HOLD &
    done')script";
  const int setupStatus = std::system(setup.c_str());
  if (!WIFEXITED(setupStatus) || WEXITSTATUS(setupStatus) != 0) {
    return WIFEXITED(setupStatus) && WEXITSTATUS(setupStatus) == 3 ? noNetworkTools : wrong;
  }
  const int loopback = connectTo(AF_INET, "127.0.0.1");
  // Not a loopback address, yet still this machine talking to itself, so it must be left out of
  // the result as well.
  const int own = connectTo(AF_INET, "198.18.43.1");
  int accepted = 0;
  pollfd waiting{listener, POLLIN, 0};
  const auto timeout = static_cast<int>(testing::scaled(std::chrono::seconds(20)).count());
  // Four are due: two from the peer, one over loopback and one to the own address. The timeout
  // starts anew for each.
  while (accepted < 4 && ::poll(&waiting, 1, timeout) == 1) {
    // The accepted descriptors stay open on purpose, which keeps this process the holder of the
    // connections.
    accepted += ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) >= 0 ? 1 : 0;
  }
  if (accepted < 4 || loopback < 0 || own < 0) {
    std::cerr << "accepted " << accepted << " connections\n";
    return wrong;
  }
  const RemoteAccessFacts facts = inboundConnections("/proc", ::getuid());
  std::string comm;
  std::getline(std::ifstream("/proc/self/comm"), comm);
  const std::vector<InboundConnection> expected = {
      {.processId = ::getpid(), .program = comm, .localPort = kPort, .peer = "198.18.43.2"},
      {.processId = ::getpid(), .program = comm, .localPort = kPort, .peer = "fe80::43:2"},
  };
  if (facts.unreadable || facts.inbound != expected) {
    std::cerr << facts.unreadable.value_or("") << "\n";
    for (const auto& connection : facts.inbound) {
      std::cerr << connection.program << " " << connection.processId << " " << connection.localPort
                << " " << connection.peer << "\n";
    }
    return wrong;
  }
  return found;
}

TEST(InboundConnectionsTest, CountsPeersOfOtherMachinesOnly) {
  // Taken before the child enters its user namespace, where getuid gives the overflow id until a
  // map is written.
  const uid_t uid = ::getuid();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::_exit(scenario(uid));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == noNamespace) {
    GTEST_SKIP() << "no user and network namespace can be made here";
  }
  if (WEXITSTATUS(status) == noNetworkTools) {
    GTEST_SKIP() << "ip (iproute2) or python3 is missing: tools/bootstrap.sh installs them";
  }
  EXPECT_EQ(WEXITSTATUS(status), found);
}

}  // namespace
}  // namespace proctor

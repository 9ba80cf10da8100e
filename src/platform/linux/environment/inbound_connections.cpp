/*
 * Finds the TCP connections that other machines have opened to programs of one user.
 * inboundConnections asks the kernel over netlink for the user's listening and established
 * sockets, and keeps the established ones whose local port is also listened on and whose peer is
 * neither loopback nor one of this machine's addresses. The socket inode then links each one to a
 * process, found by walking the descriptors in /proc. Failure to query the sockets makes the whole
 * result unreadable, while a missing holder only leaves that connection without a program.
 */
#include "platform/linux/environment/inbound_connections.h"

#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unordered_map>

#include "base/file_paths.h"
#include "base/regular_file.h"

namespace proctor {
namespace {

// An address as 16 bytes; IPv4 as an IPv4-mapped IPv6 address, so that a dual-stack socket's
// peer and a plain IPv4 one compare alike.
using Address = std::array<std::uint8_t, 16>;

Address mappedIpv4(const void* ipv4) {
  Address address{};
  address[10] = 0xff;
  address[11] = 0xff;
  std::memcpy(address.data() + 12, ipv4, 4);
  return address;
}

bool isMappedIpv4(const Address& address) {
  static constexpr std::array<std::uint8_t, 12> kPrefix = {0, 0, 0, 0, 0,    0,
                                                           0, 0, 0, 0, 0xff, 0xff};
  return std::equal(kPrefix.begin(), kPrefix.end(), address.begin());
}

bool isLoopback(const Address& address) {
  if (isMappedIpv4(address)) {
    return address[12] == 127;
  }
  static constexpr Address kIpv6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return address == kIpv6Loopback;
}

std::string addressText(const Address& address) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (isMappedIpv4(address)) {
    ::inet_ntop(AF_INET, address.data() + 12, text.data(), text.size());
  } else {
    ::inet_ntop(AF_INET6, address.data(), text.data(), text.size());
  }
  return text.data();
}

// A connection between two programs of this machine can use its LAN address instead of loopback;
// this set lets the caller leave those out. It is empty when the interfaces cannot be listed.
std::set<Address> ownAddresses() {
  std::set<Address> addresses;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return addresses;
  }
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs gives a null address for an interface that has none.
    if (entry->ifa_addr == nullptr) {
      continue;
    }
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      addresses.insert(mappedIpv4(&ipv4->sin_addr));
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      Address address{};
      std::memcpy(address.data(), &ipv6->sin6_addr, address.size());
      addresses.insert(address);
    }
  }
  ::freeifaddrs(list);
  return addresses;
}

struct TcpSocket {
  std::uint16_t localPort = 0;
  Address peer{};
  std::uint32_t inode = 0;
};

// Every TCP socket of `uid` in `states` (a mask of TCP states), of one address family; a
// failure's text when the kernel cannot be asked.
std::optional<std::string> dumpSockets(int family,
                                       std::uint32_t states,
                                       uid_t uid,
                                       std::vector<TcpSocket>& sockets) {
  // Sends one dump request and reads replies until the kernel marks the end. Sockets are appended
  // to the caller's vector, so those read before a failure stay in it.
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) {
    return std::string("the kernel's socket diagnostics cannot be opened: ") + std::strerror(errno);
  }
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = static_cast<std::uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  // Bit n stands for TCP state n: a caller asking for TCP_LISTEN, which is 10, passes 1 << 10 =
  // 1024.
  message.request.idiag_states = states;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) < 0) {
    // Saved first, because close may overwrite errno before the message is built.
    const int error = errno;
    ::close(fd);
    return std::string("the kernel's socket diagnostics cannot be asked: ") + std::strerror(error);
  }
  // Message headers are read in place from this buffer, so it needs their alignment.
  alignas(nlmsghdr) std::array<char, 32768> buffer{};
  std::optional<std::string> failure;
  for (bool done = false; !done;) {
    const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (received < 0 && errno == EINTR) {
      continue;
    }
    if (received <= 0) {
      // A return of 0 sets no errno, so EPIPE supplies the text for that case.
      failure = std::string("the kernel's socket diagnostics did not answer: ") +
                std::strerror(received < 0 ? errno : EPIPE);
      break;
    }
    // NLMSG_NEXT lowers this count as it advances and NLMSG_OK checks it, so it must be a
    // variable. One datagram can carry many sockets, and a dump can take many datagrams.
    auto length = static_cast<unsigned>(received);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
      if (header->nlmsg_type == NLMSG_DONE) {
        done = true;
        break;
      }
      if (header->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        // Netlink carries errors as negative errno values, hence the minus sign.
        failure =
            std::string("the kernel's socket diagnostics refused: ") + std::strerror(-error->error);
        done = true;
        break;
      }
      const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      // The request has no field for the user, so sockets of other users are dropped here.
      if (diag->idiag_uid != uid) {
        continue;
      }
      // The port arrives in network byte order and is converted; the inode is already in host
      // order.
      TcpSocket socket{.localPort = ntohs(diag->id.idiag_sport), .inode = diag->idiag_inode};
      if (diag->idiag_family == AF_INET) {
        socket.peer = mappedIpv4(diag->id.idiag_dst);
      } else {
        std::memcpy(socket.peer.data(), diag->id.idiag_dst, socket.peer.size());
      }
      sockets.push_back(socket);
    }
  }
  ::close(fd);
  return failure;
}

// The holder of each socket inode in `wanted`, among the processes of `uid`: its pid and name.
std::unordered_map<std::uint32_t, std::pair<std::int32_t, std::string>>
holders(const std::string& procDirectory, uid_t uid, const std::set<std::uint32_t>& wanted) {
  std::unordered_map<std::uint32_t, std::pair<std::int32_t, std::string>> found;
  DIR* proc = ::opendir(procDirectory.c_str());
  if (proc == nullptr) {
    return found;
  }
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    struct stat status {};
    const std::string directory = procDirectory + "/" + entry->d_name;
    // Names such as "self" or "meminfo" leave unparsed characters at `end`, so only numeric
    // directories pass. The directory's owner stands for the user of the process.
    if (*end != '\0' || pid <= 0 || ::stat(directory.c_str(), &status) != 0 ||
        status.st_uid != uid) {
      continue;
    }
    const std::string fdDirectory = directory + "/fd";
    DIR* fds = ::opendir(fdDirectory.c_str());
    if (fds == nullptr) {
      continue;
    }
    while (const dirent* fd = ::readdir(fds)) {
      // The name is resolved relative to the open fd directory. Entries that are not links to
      // sockets, including "." and "..", are skipped.
      const auto target = linkTarget(::dirfd(fds), fd->d_name);
      if (!target || !target->starts_with("socket:[")) {
        continue;
      }
      // "socket:[" is 8 characters long and strtoul stops at the closing bracket, so
      // "socket:[12345]" gives 12345.
      const auto inode = static_cast<std::uint32_t>(std::strtoul(target->c_str() + 8, nullptr, 10));
      // Several processes can share a socket, for example after a fork; the first one met in the
      // directory walk is kept.
      if (wanted.contains(inode) && !found.contains(inode)) {
        RegularFileRead comm = readRegularFile(AT_FDCWD, (directory + "/comm").c_str(), 4096);
        std::string name = comm ? comm.contents : std::string();
        if (!name.empty() && name.back() == '\n') {
          name.pop_back();
        }
        found.emplace(inode, std::make_pair(static_cast<std::int32_t>(pid), std::move(name)));
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return found;
}

}  // namespace

RemoteAccessFacts inboundConnections(const std::string& procDirectory, uid_t uid) {
  // The listening sockets come from a small table; the established ones from a walk of the
  // kernel's whole connection table per family, made only for a family the candidate listens on.
  std::vector<TcpSocket> sockets;
  // Ports of both families go into one set, and the filter runs only after both passes, so it does
  // not matter which family listens on a port.
  std::set<std::uint16_t> listeningPorts;
  for (const int family : {AF_INET, AF_INET6}) {
    std::vector<TcpSocket> listening;
    if (auto failure = dumpSockets(family, 1U << TCP_LISTEN, uid, listening)) {
      return {.unreadable = "Inbound connections cannot be seen: " + *failure, .inbound = {}};
    }
    if (listening.empty()) {
      continue;
    }
    for (const auto& socket : listening) {
      listeningPorts.insert(socket.localPort);
    }
    if (auto failure = dumpSockets(family, 1U << TCP_ESTABLISHED, uid, sockets)) {
      return {.unreadable = "Inbound connections cannot be seen: " + *failure, .inbound = {}};
    }
  }
  if (sockets.empty()) {
    return {};
  }
  const std::set<Address> own = ownAddresses();
  // These pointers refer to elements of `sockets`, which must not grow or be reordered while they
  // are in use.
  std::vector<const TcpSocket*> accepted;
  std::set<std::uint32_t> inodes;
  for (const auto& socket : sockets) {
    // An accepted connection keeps the listener's port: with a listener on 22, a socket with local
    // port 22 is inbound. An outgoing one normally has a temporary port such as 51000, which is
    // not in the set.
    if (listeningPorts.contains(socket.localPort) && !isLoopback(socket.peer) &&
        !own.contains(socket.peer)) {
      accepted.push_back(&socket);
      inodes.insert(socket.inode);
    }
  }
  RemoteAccessFacts facts;
  if (accepted.empty()) {
    return facts;
  }
  const auto held = holders(procDirectory, uid, inodes);
  for (const TcpSocket* socket : accepted) {
    InboundConnection connection;
    connection.localPort = socket->localPort;
    connection.peer = addressText(socket->peer);
    // The holder may have exited or its descriptors may be unreadable; the connection is still
    // reported, with processId and program left at their defaults.
    if (const auto it = held.find(socket->inode); it != held.end()) {
      connection.processId = it->second.first;
      connection.program = it->second.second;
    }
    facts.inbound.push_back(std::move(connection));
  }
  std::sort(facts.inbound.begin(), facts.inbound.end(), [](const auto& a, const auto& b) {
    return std::tie(a.localPort, a.peer, a.processId) < std::tie(b.localPort, b.peer, b.processId);
  });
  return facts;
}

}  // namespace proctor

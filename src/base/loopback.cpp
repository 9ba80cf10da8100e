/*
 * Tries the host as a name, then as IPv4, then as IPv6, without any lookup.
 */
#include "base/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>

#include "base/text.h"

namespace proctor {

bool isLoopbackHost(std::string_view host) {
  if (equalsIgnoringAsciiCase(host, "localhost")) {
    return true;
  }
  // inet_pton takes only four decimal parts for IPv4, unlike inet_aton's "127.1" or octal.
  in_addr ipv4{};
  if (inet_pton(AF_INET, std::string(host).c_str(), &ipv4) == 1) {
    return (ntohl(ipv4.s_addr) >> 24) == 127;
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  in6_addr ipv6{};
  if (inet_pton(AF_INET6, std::string(host).c_str(), &ipv6) != 1) {
    return false;
  }
  if (IN6_IS_ADDR_V4MAPPED(&ipv6)) {
    // Bytes 12 to 15 of a mapped address hold the IPv4 one, first part first.
    return ipv6.s6_addr[12] == 127;
  }
  return IN6_IS_ADDR_LOOPBACK(&ipv6);
}

}  // namespace proctor

// Whether a host name stays on this machine: the one rule for "plain http is acceptable here"
// and "no proxy for this host".
#pragma once

#include <string_view>

namespace proctor {

// `host` as a URL's authority writes it (without user information or port): "localhost" in any
// case, an IPv4 address of 127.0.0.0/8 in four decimal parts, or ::1 or an IPv4-mapped address
// of 127.0.0.0/8 (::ffff:127.0.0.1, which reaches 127.0.0.1 over a dual-stack socket), in
// brackets or not. Names that merely resolve to loopback do not count: what they resolve to is
// decided elsewhere.
bool isLoopbackHost(std::string_view host);

}  // namespace proctor

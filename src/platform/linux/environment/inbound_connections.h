// TCP connections that the candidate's programs accepted from other machines, from the kernel's
// socket diagnostics (NETLINK_SOCK_DIAG) of the agent's network namespace.
#pragma once

#include <string>
#include <sys/types.h>

#include "platform/environment_facts.h"

namespace proctor {

// Every established TCP socket of `uid` on a port that `uid` also listens on, whose peer is
// neither loopback nor one of this machine's own addresses; link-local peers count. The kernel
// filters by nothing but state: every socket of the namespace is read and the uid compared here.
// Only for such a socket are the descriptors of `uid`'s processes under `procDirectory` looked
// through for its holder.
RemoteAccessFacts inboundConnections(const std::string& procDirectory, uid_t uid);

}  // namespace proctor

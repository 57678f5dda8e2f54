// Who holds the other end of a TCP connection that arrived over loopback.
//
// Both ends of such a connection are sockets of this machine, and the kernel
// knows which user created each. The server asks it for the peer's socket
// by the connection's address pair, through the socket diagnostics netlink
// interface, or, where that is unavailable, through /proc/net/tcp{,6}.
#pragma once

#include <sys/types.h>

#include "base/result.h"

namespace platform {

// The user id that owns the live socket at the other end of the connected
// TCP socket fd. A peer that has already closed its socket, or one not on
// this machine, is not found: that is an error, never a user id.
// Any thread.
base::Result<uid_t> PeerUid(int fd);

// The two sources on their own, for tests.
namespace testing {
base::Result<uid_t> PeerUidByDiag(int fd);
base::Result<uid_t> PeerUidByProc(int fd);
}  // namespace testing

}  // namespace platform

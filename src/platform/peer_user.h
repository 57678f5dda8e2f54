// Who holds the other end of a TCP connection that arrived over loopback.
//
// Both ends of such a connection are sockets of this machine, and the kernel
// knows which user created each. The server asks it for the peer's socket
// by the connection's address pair, through the socket diagnostics netlink
// interface, or, where that is unavailable, through /proc/net/tcp{,6}.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform {

// The user id that owns the live socket at the other end of the connected
// TCP socket fd. A peer that has already closed its socket, or one not on
// this machine, is not found: that is an error, never a user id.
// Any thread.
base::Result<uid_t> PeerUid(int fd);

// The login name of uid; "?" when the user has none.
std::string UserName(uid_t uid);

// For a client of a loopback server: nil when the program that answers on
// the connected socket fd runs as the user of this process; otherwise an
// error saying whose it is (`what` names the address in it, like
// "127.0.0.1:8788"). The kernel attributes the server's end of the
// connection to the server's user only once the server has accepted it,
// so this waits up to `wait` for that; a server that never accepts is not
// taken for anyone's. Any thread.
base::Error CheckServedBySelf(int fd, std::string_view what,
                              std::chrono::milliseconds wait = std::chrono::seconds(2));

// The two sources on their own, for tests.
namespace testing {
base::Result<uid_t> PeerUidByDiag(int fd);
base::Result<uid_t> PeerUidByProc(int fd);
}  // namespace testing

}  // namespace platform

#include "platform/peer_user.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/unique_fd.h"

namespace platform {

namespace {

// The connection as seen from the peer: its own address first.
struct Pair {
  sockaddr_storage peer{};
  sockaddr_storage self{};
};

base::Result<Pair> addresses(int fd) {
  Pair p;
  socklen_t len = sizeof p.peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&p.peer), &len) != 0) return base::SysError("getpeername", errno);
  len = sizeof p.self;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&p.self), &len) != 0) return base::SysError("getsockname", errno);
  if (p.peer.ss_family != p.self.ss_family || (p.peer.ss_family != AF_INET && p.peer.ss_family != AF_INET6)) {
    return base::Error::New("peer: not a TCP/IP connection");
  }
  return p;
}

uint16_t portOf(const sockaddr_storage& a) {
  return a.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(a).sin_port
                                : reinterpret_cast<const sockaddr_in6&>(a).sin6_port;
}

// The address as four 32-bit words in network order (IPv4: the first).
void wordsOf(const sockaddr_storage& a, uint32_t out[4]) {
  std::memset(out, 0, 4 * sizeof(uint32_t));
  if (a.ss_family == AF_INET) {
    out[0] = reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr;
  } else {
    std::memcpy(out, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, 16);
  }
}

// A socket still held by a process: one that was closed lives on only as
// a kernel remnant without an inode (and, once in TIME_WAIT, reported as
// owned by root), which must not count as anyone's.
bool live(uint8_t state, uint32_t inode) {
  return inode != 0 && (state == TCP_ESTABLISHED || state == TCP_FIN_WAIT1 || state == TCP_FIN_WAIT2);
}

const base::Error ErrPeerNotFound = base::Error::Sentinel("peer: the socket at the other end is not found");

}  // namespace

namespace testing {

base::Result<uid_t> PeerUidByDiag(int fd) {
  Pair p = TRY(addresses(fd));
  base::UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) return base::SysError("socket netlink", errno);

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<uint8_t>(p.peer.ss_family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  // The peer's socket: its source is the peer, its destination us.
  msg.req.id.idiag_sport = portOf(p.peer);
  msg.req.id.idiag_dport = portOf(p.self);
  wordsOf(p.peer, msg.req.id.idiag_src);
  wordsOf(p.self, msg.req.id.idiag_dst);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return base::SysError("sock_diag send", errno);
  }
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do {
    n = ::recv(nl.get(), buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::SysError("sock_diag recv", errno);
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  for (int left = static_cast<int>(n); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
      if (e->error == -ENOENT) return ErrPeerNotFound;
      return base::SysError("sock_diag", -e->error);
    }
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
      auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      if (!live(m->idiag_state, m->idiag_inode)) return ErrPeerNotFound;
      return static_cast<uid_t>(m->idiag_uid);
    }
  }
  return base::Error::New("sock_diag: no answer");
}

base::Result<uid_t> PeerUidByProc(int fd) {
  Pair p = TRY(addresses(fd));
  uint32_t peerWords[4], selfWords[4];
  wordsOf(p.peer, peerWords);
  wordsOf(p.self, selfWords);
  const bool v4 = p.peer.ss_family == AF_INET;
  // The kernel prints every 32-bit word of an address as it lies in
  // memory, read as a native integer, and the port in host order.
  auto text = [](const uint32_t w[4], bool v6, uint16_t port) {
    char out[48];
    if (!v6) {
      std::snprintf(out, sizeof out, "%08X:%04X", w[0], ntohs(port));
    } else {
      std::snprintf(out, sizeof out, "%08X%08X%08X%08X:%04X", w[0], w[1], w[2], w[3], ntohs(port));
    }
    return std::string(out);
  };
  // A peer on an IPv4 connection may still hold an IPv6 socket, listed
  // with the IPv4-mapped form of the addresses.
  auto mapped = [](const uint32_t w[4], uint32_t out[4]) {
    out[0] = out[1] = 0;
    out[2] = htonl(0xffff);
    out[3] = w[0];
  };
  struct Table {
    const char* path;
    std::string local, remote;
  };
  std::vector<Table> tables;
  if (v4) {
    tables.push_back({"/proc/net/tcp", text(peerWords, false, portOf(p.peer)), text(selfWords, false, portOf(p.self))});
    uint32_t pm[4], sm[4];
    mapped(peerWords, pm);
    mapped(selfWords, sm);
    tables.push_back({"/proc/net/tcp6", text(pm, true, portOf(p.peer)), text(sm, true, portOf(p.self))});
  } else {
    tables.push_back({"/proc/net/tcp6", text(peerWords, true, portOf(p.peer)), text(selfWords, true, portOf(p.self))});
  }

  base::Error openErr;
  bool read = false;
  for (const Table& t : tables) {
    std::ifstream in(t.path);
    if (!in) {
      openErr = base::PathError("open", t.path, errno);
      continue;
    }
    read = true;
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
      std::istringstream row(line);
      std::string sl, loc, rem, st, queues, timer, retr;
      unsigned long uid = 0, timeout = 0, inode = 0;
      if (!(row >> sl >> loc >> rem >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
      if (loc != t.local || rem != t.remote) continue;
      if (!live(static_cast<uint8_t>(std::stoul(st, nullptr, 16)), static_cast<uint32_t>(inode))) continue;
      return static_cast<uid_t>(uid);
    }
  }
  if (!read) return openErr;
  return ErrPeerNotFound;
}

}  // namespace testing

base::Result<uid_t> PeerUid(int fd) {
  auto uid = testing::PeerUidByDiag(fd);
  if (uid.ok() || base::Is(uid.error(), ErrPeerNotFound)) return uid;
  // Socket diagnostics unavailable (module missing, a restricted sandbox).
  return testing::PeerUidByProc(fd);
}

std::string UserName(uid_t uid) {
  passwd pw{}, *found = nullptr;
  char buf[1024];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) return found->pw_name;
  return "?";
}

base::Error CheckServedBySelf(int fd, std::string_view what, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    auto uid = PeerUid(fd);
    if (uid.ok()) {
      if (*uid == ::geteuid()) return {};
      return base::Error::New(
          fmt::format("на {} отвечает программа пользователя {} (uid {}), а не ваша", what, UserName(*uid), *uid));
    }
    // Not accepted yet, or gone: asked again until the time is up.
    if (!base::Is(uid.error(), ErrPeerNotFound) || std::chrono::steady_clock::now() >= until) {
      return base::Error::New(fmt::format("не удалось узнать, чья программа отвечает на {} ({})", what, uid.error()));
    }
    std::this_thread::sleep_for(step);
    step = std::min(step * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace platform

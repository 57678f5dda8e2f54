/*
 * Checks that the user owning the far end of a local TCP connection can be found from a socket. It
 * covers IPv4, IPv6 and an IPv4-mapped IPv6 client. Listener binds a loopback port chosen by the
 * kernel; ForeignClient connects to it from a forked child that has switched to another user, and
 * holds its socket open until destroyed. Every lookup runs through each entry of kSources, so the
 * separate sources and PeerUid must agree. CheckServedBySelf is checked from the client side with
 * a server that accepts at once, late or never.
 */
#include "platform/peer_user.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "base/unique_fd.h"

namespace platform {
namespace {

// Used as the other user's uid, only when the test runs as root.
constexpr uid_t kNobody = 65534;

// A listener on the loopback address of `family`.
class Listener {
 public:
  explicit Listener(int family) : family_(family) {
    fd_.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Port 0 lets the kernel pick a free port; getsockname then reads the chosen one back into
    // port_, which clients use to connect.
    sockaddr_storage a = address(0);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_.get(), 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    // The port field lies at a different place in the IPv4 and IPv6 structs, so the family chooses
    // the cast, and ntohs turns the port into host order.
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(a).sin_port
                                    : reinterpret_cast<sockaddr_in6&>(a).sin6_port);
  }
  // sockaddr_storage fits either struct and is zero-initialised, so fields not set here, such as
  // the IPv6 flow info and scope, stay zero.
  sockaddr_storage address(int port) const {
    sockaddr_storage a{};
    if (family_ == AF_INET) {
      auto& in = reinterpret_cast<sockaddr_in&>(a);
      in.sin_family = AF_INET;
      in.sin_port = htons(static_cast<uint16_t>(port));
      in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(a);
      in6.sin6_family = AF_INET6;
      in6.sin6_port = htons(static_cast<uint16_t>(port));
      in6.sin6_addr = in6addr_loopback;
    }
    return a;
  }
  base::UniqueFd Accept() { return base::UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)); }
  int family() const { return family_; }
  int port() const { return port_; }

 private:
  int family_;
  int port_ = 0;
  base::UniqueFd fd_;
};

// A client connection made by a child process running as `uid`; the child
// holds its socket open until this object goes away.
class ForeignClient {
 public:
  // The pipe keeps the child alive: it blocks reading hold[0] until the parent closes hold[1], so
  // its socket stays open and owned by uid while the test looks it up.
  ForeignClient(const Listener& l, uid_t uid) {
    int hold[2];
    EXPECT_EQ(::pipe(hold), 0);
    sockaddr_storage a = l.address(l.port());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(hold[1]);
      // Groups are dropped before the user, because after setresuid the child could no longer
      // change them. Exit codes 2 and 3 tell a failed switch from a failed connect in the
      // destructor's status check.
      if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) _exit(2);
      int s = ::socket(l.family(), SOCK_STREAM, 0);
      if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(3);
      char b;
      (void)!::read(hold[0], &b, 1);
      _exit(0);
    }
    ::close(hold[0]);
    hold_ = hold[1];
  }
  // Closing the write end makes the child's read return 0 so it exits; the wait then reaps it and
  // requires status 0.
  ~ForeignClient() {
    ::close(hold_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
};

using Lookup = std::function<base::Result<uid_t>(int)>;

struct Source {
  const char* name;
  Lookup fn;
};

// Both separate sources are run alongside PeerUid, so each must give the right answer on its own.
const Source kSources[] = {
    {"socket diagnostics", testing::PeerUidByDiag},
    {"/proc/net", testing::PeerUidByProc},
    {"either", PeerUid},
};

TEST(PeerUid, NamesTheUserOfTheOtherEnd) {
  for (int family : {AF_INET, AF_INET6}) {
    Listener l(family);
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");

    // A connection of this process.
    base::UniqueFd client(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage a = l.address(l.port());
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // own is the server end of a connection this process made, so its peer must be geteuid().
    base::UniqueFd own = l.Accept();
    for (const Source& s : kSources) {
      auto uid = s.fn(own.get());
      ASSERT_TRUE(uid.ok()) << s.name << ": " << uid.error().message();
      EXPECT_EQ(*uid, ::geteuid()) << s.name;
    }

    // Once the client has closed its end, nobody owns it any more: the
    // remnant the kernel keeps must not pass for root's.
    client.reset();
    char b;
    // recv returning 0 shows the client's close has arrived, so the lookups that follow see the
    // closed state rather than racing it.
    EXPECT_EQ(::recv(own.get(), &b, 1, 0), 0);
    for (const Source& s : kSources) EXPECT_FALSE(s.fn(own.get()).ok()) << s.name;

    if (::geteuid() != 0) continue;  // only root can act as another user
    ForeignClient other(l, kNobody);
    // accept4 takes the child's connection, which the constructor made before returning.
    base::UniqueFd theirs = l.Accept();
    for (const Source& s : kSources) {
      auto uid = s.fn(theirs.get());
      ASSERT_TRUE(uid.ok()) << s.name << ": " << uid.error().message();
      EXPECT_EQ(*uid, kNobody) << s.name;
    }
  }
}

// A client may reach the IPv4 listener through an IPv6 socket, with the
// IPv4-mapped address.
TEST(PeerUid, MappedAddressOfAnIPv6Socket) {
  Listener l(AF_INET);
  base::UniqueFd client(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<uint16_t>(l.port()));
  // The server end is plain IPv4 while the client's socket is IPv6, so each source has to match
  // the peer through its mapped address.
  ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr), 1);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  base::UniqueFd own = l.Accept();
  for (const Source& s : kSources) {
    auto uid = s.fn(own.get());
    ASSERT_TRUE(uid.ok()) << s.name << ": " << uid.error().message();
    EXPECT_EQ(*uid, ::geteuid()) << s.name;
  }
}

// An unconnected TCP socket and a Unix socket pair have no TCP peer to look up, so both must fail.
TEST(PeerUid, NotAConnection) {
  base::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_FALSE(PeerUid(s.get()).ok());
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_FALSE(PeerUid(pair[0]).ok());
  ::close(pair[0]);
  ::close(pair[1]);
}

// From the client's side: the server's end counts as its user's only once
// the server has accepted it, which the check waits for; a listener that
// never accepts is taken for nobody's.
TEST(CheckServedBySelf, WaitsForTheAcceptAndTrustsNoOneElse) {
  struct Case {
    const char* name;
    std::chrono::milliseconds acceptAfter;  // negative: never
    bool trusted;
  } cases[] = {
      {"accepted at once", std::chrono::milliseconds(0), true},
      {"accepted a little later", std::chrono::milliseconds(300), true},
      {"never accepted", std::chrono::milliseconds(-1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listener l(AF_INET);
    base::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage a = l.address(l.port());
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in)), 0);
    base::UniqueFd accepted;
    std::thread server;
    // In the never case no thread starts, and the connection stays unaccepted in the listener's
    // queue.
    if (c.acceptAfter.count() >= 0) {
      server = std::thread([&] {
        std::this_thread::sleep_for(c.acceptAfter);
        accepted = l.Accept();
      });
    }
    const std::string what = "127.0.0.1:" + std::to_string(l.port());
    // Trusted cases get 30 s so the 300 ms late accept falls well inside the wait; the never case
    // gets 1 s before the check gives up.
    base::Error err = CheckServedBySelf(client.get(), what, std::chrono::seconds(c.trusted ? 30 : 1));
    // The thread captures c and l by reference, so it is joined before this iteration ends.
    if (server.joinable()) server.join();
    if (c.trusted) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      // rfind at position 0 tests that the message starts with this text; the cause after "("
      // varies.
      EXPECT_EQ(err.message().rfind("не удалось узнать, чья программа отвечает на " + what + " (", 0), 0u)
          << err.message();
    }
  }
}

}  // namespace
}  // namespace platform

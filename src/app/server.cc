#include "app/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/quote.h"
#include "base/unique_fd.h"
#include "handler/http_error.h"
#include "handler/request.h"
#include "platform/peer_user.h"

namespace app {

namespace {

using Clock = std::chrono::steady_clock;

// The largest body a route takes is one browser-tab chunk (1 MiB); one
// declared bigger than this is refused with 413 before a byte of it is
// read, so no page can make the program hold gigabytes. Routes apply their
// own, smaller limits with their own answers as the body streams in,
// whether it comes with a length or in chunks.
constexpr size_t kMaxBodyBytes = 8 << 20;
// The request line and the headers together. A browser sends a few
// kilobytes; the library keeps every header line it reads.
constexpr size_t kMaxHeaderBytes = 64 << 10;
// What the socket may deliver for one request's body, chunk framing
// included (a chunked body of one-byte chunks is six times its size).
constexpr size_t kMaxBodyWireBytes = 2 * kMaxBodyBytes;

// The longest an upload may take in all; a stalled one ends sooner, at
// the read time-out.
constexpr auto kUploadDeadline = std::chrono::hours(12);

// Everything, line breaks in a decoded path included.
constexpr const char* kAnyPath = R"([\s\S]*)";

// After the last answer of a connection, what the client still sends is
// read and dropped for this long before the socket is closed: closing over
// unread bytes resets the connection, and the client may lose the answer.
constexpr auto kLinger = std::chrono::milliseconds(100);
// A connection refused before it was read from stays open this long, its
// input discarded, so that the client, still sending, reads the refusal
// instead of a reset; at most kMaxRefusedOpen of them at once.
constexpr auto kRefusedLinger = std::chrono::milliseconds(200);
constexpr size_t kMaxRefusedOpen = 1024;
// A flood of refused connections leaves one log line per this long.
constexpr auto kRefusalLogPause = std::chrono::seconds(10);
// Connections handed over in one round of the accepting loop, so that
// idle connections coming alive are not kept waiting by a flood.
constexpr int kAcceptsPerRound = 64;

constexpr const char* kForeignUser = "доступ только для пользователя, запустившего программу";
constexpr const char* kTooManyStreams = "слишком много открытых потоков состояния";
constexpr const char* kBusy = "слишком много соединений — повторите запрос позже";
constexpr const char* kForeignSite = "чужой источник запроса";
constexpr const char* kHeadersTooLarge = "заголовки запроса слишком велики";
constexpr const char* kBodyTooLarge = "тело запроса слишком большое";
constexpr const char* kBadLength = "неверная длина тела запроса";

int msUntil(Clock::time_point t) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Waits for fd to become ready for `events`; false on time-out or error.
bool waitFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && !(p.revents & POLLNVAL);
  }
}

std::chrono::milliseconds toMs(time_t sec, time_t usec) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(sec) +
                                                               std::chrono::microseconds(usec));
}

// Discards what has arrived on fd without copying it anywhere; false once
// the client has closed its end (or the connection failed).
bool dropUnread(int fd) {
  for (int i = 0; i < 16; ++i) {
    ssize_t n = ::recv(fd, nullptr, 1 << 20, MSG_TRUNC | MSG_DONTWAIT);
    if (n > 0) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  }
  return true;
}

// A whole answer written straight to a fresh socket without reading the
// request; the socket is then shut for writing. What the client has sent
// so far is dropped unread: the kernel discards it without copying.
void answerUnread(int fd, int status, std::string_view reason, std::string_view text) {
  std::string body = std::string(text) + "\n";
  std::string msg = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, reason, body.size(), body);
  (void)::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  dropUnread(fd);
}

// Reads and drops what the client still sends, for a short while, then
// closes: see kLinger.
void lingerAndClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  auto until = Clock::now() + kLinger;
  char buf[4096];
  size_t dropped = 0;
  while (dropped < (1u << 20) && waitFor(fd, POLLIN, msUntil(until))) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    dropped += static_cast<size_t>(n);
  }
  ::close(fd);
}

// Refusals in the log without a flood of them filling it: a refusal is
// logged at once unless the same one was logged less than kRefusalLogPause
// ago; those held back are counted in one line later.
class RefusalLog {
 public:
  void Note(const std::string& why) {
    auto now = Clock::now();
    if (why == last_ && now < quietUntil_) {
      ++held_;
      return;
    }
    flush();
    base::Logf("http: отказано: {}", why);
    last_ = why;
    quietUntil_ = now + kRefusalLogPause;
  }
  // Logs the count held back once the pause is over; when that is due, or
  // never when nothing is held.
  std::optional<Clock::time_point> Tick() {
    if (held_ == 0) return std::nullopt;
    if (Clock::now() < quietUntil_) return quietUntil_;
    flush();
    quietUntil_ = Clock::now() + kRefusalLogPause;
    return std::nullopt;
  }

 private:
  void flush() {
    if (held_ > 0) base::Logf("http: отказано ещё {} раз: {}", held_, last_);
    held_ = 0;
  }
  std::string last_;
  Clock::time_point quietUntil_{};
  size_t held_ = 0;
};

// ---- Workers ---------------------------------------------------------------

// A fixed number of workers and a bounded queue of jobs for them. A job
// that turns out to be long-lived (a status stream) leaves the pool: its
// thread carries on with it alone and a new worker takes its place, so the
// pool always has its full number for everything else.
class Workers {
 public:
  Workers(size_t n, size_t waiting) : st_(std::make_shared<State>()) {
    st_->waiting = waiting;
    for (size_t i = 0; i < n; ++i) spawn(st_);
  }

  // False when `waiting` jobs already wait, or the pool is shut down.
  bool TryEnqueue(std::function<void()> fn) {
    {
      std::lock_guard l(st_->mu);
      if (st_->down || st_->jobs.size() >= st_->waiting) return false;
      st_->jobs.push_back(std::move(fn));
    }
    st_->more.notify_one();
    return true;
  }

  // Runs what waits, then waits until every job, long-lived ones included,
  // has ended.
  void Shutdown() {
    std::unique_lock l(st_->mu);
    st_->down = true;
    st_->more.notify_all();
    st_->ended.wait(l, [&] { return st_->live == 0; });
  }

  // Called from a job: the calling thread leaves the pool once the job ends
  // and is replaced now. No effect outside a worker or when called again.
  static void LeaveWithCurrentJob() {
    if (!t_state || t_leaving) return;
    t_leaving = true;
    spawn(t_state->shared_from_this());
  }

 private:
  struct State : std::enable_shared_from_this<State> {
    std::mutex mu;
    std::condition_variable more, ended;
    std::deque<std::function<void()>> jobs;
    size_t waiting = 0;
    size_t live = 0;
    bool down = false;
  };

  static void spawn(std::shared_ptr<State> st) {
    {
      std::lock_guard l(st->mu);
      ++st->live;
    }
    try {
      std::thread([st] { run(st); }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the pool goes on one short.
      std::lock_guard l(st->mu);
      --st->live;
      st->ended.notify_all();
    }
  }

  static void run(const std::shared_ptr<State>& st) {
    t_state = st.get();
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock l(st->mu);
        st->more.wait(l, [&] { return st->down || !st->jobs.empty(); });
        if (st->jobs.empty()) break;
        job = std::move(st->jobs.front());
        st->jobs.pop_front();
      }
      job();
      if (t_leaving) break;
    }
    t_state = nullptr;
    std::lock_guard l(st->mu);
    --st->live;
    st->ended.notify_all();
  }

  static inline thread_local State* t_state = nullptr;
  static inline thread_local bool t_leaving = false;
  std::shared_ptr<State> st_;
};

// ---- One connection ----------------------------------------------------------

// A connection of the user. Between requests it waits in the accepting
// loop; while a request arrives and is answered, one worker has it.
struct Connection {
  explicit Connection(int f, size_t requests) : fd(f), requestsLeft(requests) {}
  int fd;
  size_t requestsLeft;
  Clock::time_point idleUntil{};
  // Bytes read from the socket ahead of the library.
  char buf[4096];
  size_t off = 0, len = 0;

  // The current request.
  // Its bytes must be in by then (headers and body).
  Clock::time_point deadline{};
  bool expired = false;
  // What the socket may still deliver: the headers' budget until they are
  // in, then the body's.
  size_t budget = 0;
  bool headersIn = false;
  bool overflow = false;  // the budget ran out
  bool stream = false;    // holds a stream slot
  bool last = false;      // its answer ends the connection

  void BeginRequest(Clock::time_point by) {
    deadline = by;
    expired = overflow = stream = last = headersIn = false;
    budget = kMaxHeaderBytes;
  }
  void HeadersIn() {
    headersIn = true;
    budget = kMaxBodyWireBytes;
  }
  // The upload route's body: as large as its limit (chunk framing
  // included) and in no hurry as long as it keeps coming.
  void UploadIn(uint64_t maxBytes) {
    headersIn = true;
    budget = size_t(std::min<uint64_t>(maxBytes + maxBytes / 8 + (1 << 20), SIZE_MAX));
    deadline = Clock::now() + kUploadDeadline;
  }
  bool Buffered() const { return off < len; }
};

using ConnPtr = std::shared_ptr<Connection>;

thread_local Connection* t_conn = nullptr;

// The socket as the library reads and writes it: one deadline and a size
// budget for the whole of a request on top of the library's per-read and
// per-write time-outs.
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(Connection& c, std::chrono::milliseconds readTimeout, std::chrono::milliseconds writeTimeout)
      : c_(c), readTimeout_(readTimeout), writeTimeout_(writeTimeout) {}

  bool is_readable() const override {
    if (c_.Buffered()) return true;
    if (Clock::now() >= c_.deadline) return expire();
    int timeout = std::min(static_cast<int>(readTimeout_.count()), msUntil(c_.deadline) + 1);
    if (waitFor(c_.fd, POLLIN, timeout)) return true;
    if (Clock::now() >= c_.deadline) expire();
    return false;
  }

  bool is_writable() const override {
    if (!waitFor(c_.fd, POLLOUT, static_cast<int>(writeTimeout_.count()))) return false;
    // A client that went away shows as readable with nothing to read;
    // that is how a status stream learns its page was closed.
    pollfd p{c_.fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return true;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
    char b;
    ssize_t n = ::recv(c_.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }

  ssize_t read(char* ptr, size_t size) override {
    if (c_.budget == 0) {
      c_.overflow = true;
      return -1;
    }
    ssize_t n = readSome(ptr, std::min(size, c_.budget));
    if (n > 0) c_.budget -= static_cast<size_t>(n);
    return n;
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!waitFor(c_.fd, POLLOUT, static_cast<int>(writeTimeout_.count()))) return -1;
    ssize_t n;
    do {
      n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address(::getsockname, ip, port);
  }
  socket_t socket() const override { return c_.fd; }

 private:
  bool expire() const {
    c_.expired = true;
    return false;
  }

  ssize_t readSome(char* ptr, size_t size) {
    if (c_.Buffered()) {
      size_t n = std::min(size, c_.len - c_.off);
      std::memcpy(ptr, c_.buf + c_.off, n);
      c_.off += n;
      return static_cast<ssize_t>(n);
    }
    if (!is_readable()) return -1;
    // The library reads headers a byte at a time: small reads go through
    // the connection's buffer.
    if (size < sizeof c_.buf) {
      ssize_t n = recvSome(c_.buf, sizeof c_.buf);
      if (n <= 0) return n;
      c_.off = 0;
      c_.len = static_cast<size_t>(n);
      return readSome(ptr, size);
    }
    return recvSome(ptr, size);
  }

  ssize_t recvSome(char* p, size_t n) {
    ssize_t r;
    do {
      r = ::recv(c_.fd, p, n, 0);
    } while (r < 0 && errno == EINTR);
    return r;
  }

  void address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ip.clear();
    port = 0;
    if (get(c_.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
    char text[INET6_ADDRSTRLEN] = {0};
    if (a.ss_family == AF_INET) {
      auto& in = reinterpret_cast<sockaddr_in&>(a);
      ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
      port = ntohs(in.sin_port);
    } else if (a.ss_family == AF_INET6) {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(a);
      ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
      port = ntohs(in6.sin6_port);
    }
    ip = text;
  }

  Connection& c_;
  std::chrono::milliseconds readTimeout_, writeTimeout_;
};

// ---- Listening -------------------------------------------------------------

struct Listening {
  base::UniqueFd fd;
  const char* op = nullptr;  // the call that failed
  int err = 0;
};

// A non-blocking listener at the address; on failure the call and errno.
Listening listenAt(const sockaddr_storage& at) {
  Listening l;
  l.fd.reset(::socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!l.fd) {
    l.op = "socket";
    l.err = errno;
    return l;
  }
  int yes = 1;
  // Not SO_REUSEPORT: a second copy of the program must fail to start
  // instead of sharing the port.
  ::setsockopt(l.fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (at.ss_family == AF_INET6) ::setsockopt(l.fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
  // Headers and body go out in separate writes; with Nagle's algorithm the
  // body would wait for the client's delayed acknowledgement, about 40 ms
  // on every answer of a kept-alive connection. Accepted sockets inherit it.
  ::setsockopt(l.fd.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  const socklen_t len = at.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (::bind(l.fd.get(), reinterpret_cast<const sockaddr*>(&at), len) != 0) {
    l.op = "bind";
    l.err = errno;
  } else if (::listen(l.fd.get(), SOMAXCONN) != 0) {
    l.op = "listen";
    l.err = errno;
  }
  if (l.op) l.fd.reset();
  return l;
}

int boundPort(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(a).sin_port
                                      : reinterpret_cast<sockaddr_in6&>(a).sin6_port);
}

sockaddr_storage ipv6Loopback(int port) {
  sockaddr_storage a{};
  auto& in6 = reinterpret_cast<sockaddr_in6&>(a);
  in6.sin6_family = AF_INET6;
  in6.sin6_addr = in6addr_loopback;
  in6.sin6_port = htons(static_cast<uint16_t>(port));
  return a;
}

}  // namespace

// The library's server with the accepting and the connection loop of our
// own: to know who is connecting before reading a byte, to keep idle
// connections off the workers and to bound what a request may take.
class HttpServer::Impl final : public httplib::Server {
 public:
  explicit Impl(ServerLimits limits) : limits_(std::move(limits)) {
    if (!limits_.peerUid) limits_.peerUid = platform::PeerUid;
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
      wakeRead_.reset(p[0]);
      wakeWrite_.reset(p[1]);
    }
  }

  const std::string& uploadPath() const { return limits_.uploadPath; }
  uint64_t uploadMaxBytes() const { return limits_.uploadMaxBytes; }

  base::Error Listen(const std::string& addr, int& port) {
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos) return base::Error::New(fmt::format("listen tcp {}: missing port in address", addr));
    const std::string host = addr.substr(0, colon);
    const std::string portText = addr.substr(colon + 1);
    int want = -1;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), want);
    if (ec != std::errc() || end != portText.data() + portText.size() || want < 0 || want > 65535) {
      return base::Error::New(fmt::format("listen tcp {}: invalid port", addr));
    }
    sockaddr_storage at{};
    bool loopback4 = false;
    if (auto& in = reinterpret_cast<sockaddr_in&>(at); ::inet_pton(AF_INET, host.c_str(), &in.sin_addr) == 1) {
      in.sin_family = AF_INET;
      loopback4 = ntohl(in.sin_addr.s_addr) == INADDR_LOOPBACK;
    } else if (auto& in6 = reinterpret_cast<sockaddr_in6&>(at);
               host.size() > 2 && host.front() == '[' && host.back() == ']' &&
               ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &in6.sin6_addr) == 1) {
      in6.sin6_family = AF_INET6;
    } else {
      return base::Error::New(fmt::format("listen tcp {}: неверный адрес {}", addr, base::Quote(host)));
    }
    // With port 0 the kernel picks one for the first address, which may be
    // taken on the second: then another pick.
    for (int attempt = 0;; ++attempt) {
      if (at.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in&>(at).sin_port = htons(static_cast<uint16_t>(want));
      } else {
        reinterpret_cast<sockaddr_in6&>(at).sin6_port = htons(static_cast<uint16_t>(want));
      }
      Listening first = listenAt(at);
      if (!first.fd) {
        return base::Error::New(fmt::format("listen tcp {}: {}: {}", addr, first.op, base::ErrnoText(first.err)));
      }
      const int got = boundPort(first.fd.get());
      if (!loopback4) {
        listeners_.push_back(std::move(first.fd));
        port = got;
        return {};
      }
      Listening second = listenAt(ipv6Loopback(got));
      if (second.fd) {
        listeners_.push_back(std::move(first.fd));
        listeners_.push_back(std::move(second.fd));
        port = got;
        return {};
      }
      if (second.err == EAFNOSUPPORT || second.err == EADDRNOTAVAIL) {
        // No IPv6 on this system: nobody can listen at [::1] either.
        base::Logf("http: IPv6 в системе нет, адрес [::1] не занят ({}: {})", second.op, base::ErrnoText(second.err));
        listeners_.push_back(std::move(first.fd));
        port = got;
        return {};
      }
      if (want == 0 && second.err == EADDRINUSE && attempt < 32) continue;
      const std::string head =
          fmt::format("listen tcp [::1]:{}: {}: {}", got, second.op, base::ErrnoText(second.err));
      if (second.err == EADDRINUSE) {
        return base::Error::New(fmt::format(
            "{} — порт {} на адресе [::1] занят другой программой. Речевичка занимает оба адреса локальной петли, "
            "127.0.0.1 и [::1], иначе по адресу http://localhost:{}/ могла бы ответить чужая программа. "
            "Закройте ту программу или выберите другой порт (ports.server)",
            head, got, got));
      }
      return base::Error::New(fmt::format(
          "{} — не удалось занять порт {} на адресе [::1]; без него по адресу http://localhost:{}/ могла бы "
          "ответить чужая программа",
          head, got, got));
    }
  }

  base::Error Serve() {
    if (stopping_) return {};
    workers_ = std::make_unique<Workers>(limits_.workers, limits_.waiting);
    reserve_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // The library ends the streaming answers (status streams) once this
    // holds no socket.
    svr_sock_ = listeners_.empty() ? INVALID_SOCKET : listeners_[0].get();
    base::Error err = loop();
    svr_sock_ = INVALID_SOCKET;
    listeners_.clear();
    for (auto& [fd, c] : parked_) closeIdle(c);
    parked_.clear();
    for (auto& [fd, until] : refused_) ::close(fd);
    refused_.clear();
    workers_->Shutdown();
    std::vector<ConnPtr> left;
    {
      std::lock_guard l(mu_);
      left.swap(returned_);
    }
    for (auto& c : left) closeIdle(c);
    return err;
  }

  void Stop() {
    stopping_ = true;
    svr_sock_ = INVALID_SOCKET;
    wake();
  }

  // Called for a status-stream request: takes a slot and moves the
  // connection's thread out of the workers; false when all slots are taken.
  bool AdmitStream() {
    if (streams_.fetch_add(1) >= limits_.maxStreams) {
      streams_.fetch_sub(1);
      return false;
    }
    t_conn->stream = true;
    Workers::LeaveWithCurrentJob();
    return true;
  }

 private:
  // ---- The accepting loop: listeners and idle connections ----

  base::Error loop() {
    std::optional<Clock::time_point> acceptPausedUntil;
    std::vector<pollfd> fds;
    std::vector<ConnPtr> polled;
    while (!stopping_) {
      auto now = Clock::now();
      if (acceptPausedUntil && now >= *acceptPausedUntil) acceptPausedUntil.reset();
      fds.clear();
      polled.clear();
      fds.push_back({wakeRead_.get(), POLLIN, 0});
      const size_t firstListener = fds.size();
      if (!acceptPausedUntil) {
        for (auto& l : listeners_) fds.push_back({l.get(), POLLIN, 0});
      }
      const size_t firstConn = fds.size();
      std::optional<Clock::time_point> next = acceptPausedUntil;
      auto sooner = [&](Clock::time_point t) { next = next ? std::min(*next, t) : t; };
      for (auto& [fd, c] : parked_) {
        fds.push_back({fd, POLLIN, 0});
        polled.push_back(c);
        sooner(c->idleUntil);
      }
      const size_t firstRefused = fds.size();
      for (auto& [fd, until] : refused_) {
        fds.push_back({fd, POLLIN, 0});
        sooner(until);
      }
      if (auto due = refusals_.Tick()) sooner(*due);
      int n = ::poll(fds.data(), fds.size(), next ? msUntil(*next) + 1 : -1);
      if (n < 0 && errno != EINTR) return base::SysError("poll", errno);
      if (stopping_) break;
      if (n > 0 && fds[0].revents) takeReturned();
      for (size_t i = firstListener; i < firstConn; ++i) {
        if (!fds[i].revents) continue;
        if (base::Error err = accept(fds[i].fd, acceptPausedUntil)) return err;
      }
      now = Clock::now();
      for (size_t i = firstRefused; i < fds.size(); ++i) {
        const int fd = fds[i].fd;
        if ((fds[i].revents && !dropUnread(fd)) || now >= refused_[fd]) {
          refused_.erase(fd);
          ::close(fd);
        }
      }
      for (size_t i = firstConn; i < firstRefused; ++i) {
        const ConnPtr& c = polled[i - firstConn];
        if (fds[i].revents) {
          parked_.erase(c->fd);
          wokeUp(c);
        } else if (now >= c->idleUntil) {
          parked_.erase(c->fd);
          closeIdle(c);
        }
      }
    }
    return {};
  }

  base::Error accept(int listener, std::optional<Clock::time_point>& pausedUntil) {
    for (int i = 0; i < kAcceptsPerRound; ++i) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        admit(fd);
        continue;
      }
      switch (errno) {
        case EAGAIN:
#if EAGAIN != EWOULDBLOCK
        case EWOULDBLOCK:
#endif
          return {};
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
          continue;
        case EMFILE:
        case ENFILE:
          // Out of file handles: the connection waiting is told so with
          // the one held in reserve, instead of being retried at once for
          // ever.
          if (reserve_) {
            reserve_.reset();
            int refused = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (refused >= 0) {
              answerUnread(refused, 503, "Service Unavailable", kBusy);
              ::close(refused);
            }
            reserve_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            refusals_.Note("не хватает файловых дескрипторов");
            if (refused >= 0) continue;
          }
          pausedUntil = Clock::now() + std::chrono::milliseconds(100);
          return {};
        case ENOBUFS:
        case ENOMEM:
          pausedUntil = Clock::now() + std::chrono::milliseconds(100);
          return {};
        default:
          return base::SysError("accept", errno);
      }
    }
    return {};
  }

  // A new connection: the user's waits for its first request; any other
  // account's is refused before a byte of it is read.
  void admit(int fd) {
    auto uid = limits_.peerUid(fd);
    std::string why;
    if (!uid.ok()) {
      why = fmt::format("не удалось узнать, чьё это соединение ({})", uid.error());
    } else if (*uid != ::geteuid() && *uid != 0) {
      why = fmt::format("соединение пользователя {} (uid {})", platform::UserName(*uid), *uid);
    }
    if (!why.empty()) {
      refusals_.Note(why);
      return refuse(fd, 403, "Forbidden", kForeignUser);
    }
    if (open_ >= limits_.connections) {
      refusals_.Note(fmt::format("открыто уже {} соединений", limits_.connections));
      return refuse(fd, 503, "Service Unavailable", kBusy);
    }
    ++open_;
    auto c = std::make_shared<Connection>(fd, keep_alive_max_count_);
    c->idleUntil = Clock::now() + limits_.idle;
    parked_[fd] = std::move(c);
  }

  // Answers a connection nobody has read from and closes it a little later.
  void refuse(int fd, int status, std::string_view reason, std::string_view text) {
    answerUnread(fd, status, reason, text);
    if (refused_.size() >= kMaxRefusedOpen) {
      ::close(fd);
      return;
    }
    refused_[fd] = Clock::now() + kRefusedLinger;
  }

  // An idle connection became readable: a request, or the client's end.
  void wokeUp(const ConnPtr& c) {
    char b;
    ssize_t n = ::recv(c->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) return closeIdle(c);
    if (!workers_->TryEnqueue([this, c] { serve(c); })) {
      refusals_.Note(fmt::format("все обработчики заняты, и ещё {} запросов ждут", limits_.waiting));
      --open_;
      refuse(c->fd, 503, "Service Unavailable", kBusy);
    }
  }

  void takeReturned() {
    char drain[64];
    while (::read(wakeRead_.get(), drain, sizeof drain) > 0) {
    }
    std::vector<ConnPtr> back;
    {
      std::lock_guard l(mu_);
      back.swap(returned_);
    }
    for (auto& c : back) parked_[c->fd] = std::move(c);
  }

  void wake() {
    char b = 1;
    (void)!::write(wakeWrite_.get(), &b, 1);
  }

  // Nothing unread is left on an idle connection: closed at once.
  void closeIdle(const ConnPtr& c) {
    ::close(c->fd);
    --open_;
  }

  // ---- One connection on a worker ----

  void serve(const ConnPtr& c) {
    t_conn = c.get();
    const auto readTimeout = toMs(read_timeout_sec_, read_timeout_usec_);
    const auto writeTimeout = toMs(write_timeout_sec_, write_timeout_usec_);
    bool keep = false;
    for (;;) {
      c->BeginRequest(Clock::now() + limits_.requestDeadline);
      DeadlineStream strm(*c, readTimeout, writeTimeout);
      const bool lastOne = c->requestsLeft <= 1 || stopping_;
      bool closed = false;
      bool ok = process_request(strm, lastOne, closed, [this, c = c.get()](httplib::Request& req) {
        if (!limits_.uploadPath.empty() && req.path == limits_.uploadPath) {
          c->UploadIn(limits_.uploadMaxBytes);
        } else {
          c->HeadersIn();
        }
      });
      --c->requestsLeft;
      if (c->expired) {
        base::Logf("http: запрос не пришёл за {:g} с, соединение закрыто",
                   std::chrono::duration<double>(limits_.requestDeadline).count());
      }
      if (c->stream) {
        streams_.fetch_sub(1);
        break;  // this thread has left the workers
      }
      if (!ok || closed || c->expired || c->overflow || c->last || lastOne) break;
      // A request sent right behind the last one is served now; otherwise
      // the connection waits for its next one off the workers.
      if (c->Buffered()) continue;
      keep = true;
      break;
    }
    t_conn = nullptr;
    if (keep && !stopping_) {
      c->idleUntil = Clock::now() + limits_.idle;
      {
        std::lock_guard l(mu_);
        returned_.push_back(c);
      }
      wake();
      return;
    }
    lingerAndClose(c->fd);
    --open_;
  }

  ServerLimits limits_;
  std::vector<base::UniqueFd> listeners_;
  base::UniqueFd wakeRead_, wakeWrite_;
  // Spent to turn a connection away when no other file handle is left.
  base::UniqueFd reserve_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> streams_{0};
  std::atomic<size_t> open_{0};
  std::unique_ptr<Workers> workers_;
  // Connections the workers hand back to wait for their next request.
  std::mutex mu_;
  std::vector<ConnPtr> returned_;
  // Owned by the accepting loop: idle connections, and refused ones with
  // the time they are closed at.
  std::map<int, ConnPtr> parked_;
  std::map<int, Clock::time_point> refused_;
  RefusalLog refusals_;
};

void serveVersion(const std::string& version, const httplib::Request&, httplib::Response& res) {
  res.status = 200;
  res.set_content("{\"version\":" + base::Quote(version) + "}", "application/json");
}

HttpServer::HttpServer(std::string version, Route root, ServerLimits limits)
    : server_(std::make_unique<Impl>(std::move(limits))) {
  auto dispatch = [version = std::move(version), root = std::move(root)](
                      const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* body) {
    if (req.path == "/api/version") return serveVersion(version, req, res);
    root(req, res, body);
    if (t_conn && res.get_header_value("Connection") == "close") t_conn->last = true;
  };
  auto plain = [dispatch](const httplib::Request& req, httplib::Response& res) { dispatch(req, res, nullptr); };
  // A body the route left unread, or read only in part, would be taken for
  // the next request: its connection ends with the answer.
  auto streamed = [dispatch](const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& reader) {
    bool whole = false;
    httplib::ContentReader tracked(
        [&](httplib::ContentReceiver receiver) { return whole = reader(std::move(receiver)); },
        [&](httplib::MultipartContentHeader header, httplib::ContentReceiver receiver) {
          return whole = reader(std::move(header), std::move(receiver));
        });
    dispatch(req, res, &tracked);
    if (!whole && t_conn) {
      t_conn->last = true;
      res.set_header("Connection", "close");
    }
  };
  server_->Get(kAnyPath, plain);
  server_->Options(kAnyPath, plain);
  server_->Post(kAnyPath, streamed);
  server_->Put(kAnyPath, streamed);
  server_->Patch(kAnyPath, streamed);
  server_->Delete(kAnyPath, streamed);

  // Runs once the headers are in, before any body is read.
  server_->set_pre_routing_handler([dispatch, impl = server_.get()](const httplib::Request& req,
                                                                    httplib::Response& res) {
    using R = httplib::Server::HandlerResponse;
    // Each refusal here ends the connection: the body, if any, stays unread.
    auto refuse = [&](std::string_view text, int status) {
      handler::WriteError(res, text, status);
      res.set_header("Connection", "close");
      if (t_conn) t_conn->last = true;
      return R::Handled;
    };
    // A page of another site whose name was made to resolve to this
    // machine learns nothing here, not even the version.
    if (!handler::LoopbackHost(req.get_header_value("Host"), req.local_port)) return refuse(kForeignSite, 403);
    const bool chunked = req.has_header("Transfer-Encoding");
    std::optional<uint64_t> length;
    if (req.has_header("Content-Length")) {
      const std::string text = req.get_header_value("Content-Length");
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return refuse(kBadLength, 400);
      length = n;
    }
    const bool upload = !impl->uploadPath().empty() && req.path == impl->uploadPath();
    if (upload && length && *length > impl->uploadMaxBytes()) {
      // The route refuses it in its own words, naming the file, unread.
      dispatch(req, res, nullptr);
      res.set_header("Connection", "close");
      if (t_conn) t_conn->last = true;
      return R::Handled;
    }
    if (!upload && length && *length > kMaxBodyBytes) return refuse(kBodyTooLarge, 413);
    if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS") {
      // The library reads no body for these: whatever was sent with one
      // would be taken for the next request.
      if (chunked || (length && *length > 0)) {
        if (t_conn) t_conn->last = true;
        res.set_header("Connection", "close");
      }
      if (req.method == "GET" && req.path == kStreamPath && t_conn) {
        // A page of another site must not take the stream slots either.
        if (!handler::sameOriginRequest(req)) return refuse(kForeignSite, 403);
        // Closed at once: an idle kept-alive connection would hold a worker.
        if (!impl->AdmitStream()) return refuse(kTooManyStreams, 503);
      }
      return R::Unhandled;
    }
    // A request with neither Content-Length nor Transfer-Encoding has no
    // body (`curl -X POST` sends such requests). The library would instead
    // read until the client hangs up and then answer 400 on its own, so
    // these are answered here, before it tries to read.
    if (length || chunked) return R::Unhandled;
    dispatch(req, res, nullptr);
    return R::Handled;
  });
  // The library's own refusals of a request whose headers did not come in
  // whole end the connection; headers beyond their budget get 431.
  server_->set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    using R = httplib::Server::HandlerResponse;
    Connection* c = t_conn;
    if (!c || c->headersIn) return R::Unhandled;
    c->last = true;
    res.set_header("Connection", "close");
    if (!c->overflow) return R::Unhandled;
    handler::WriteError(res, kHeadersTooLarge, 431);
    return R::Handled;
  }));
  server_->set_payload_max_length(std::max<uint64_t>(kMaxBodyBytes, server_->uploadMaxBytes()));
}

HttpServer::~HttpServer() = default;

base::Error HttpServer::Listen(const std::string& addr) { return server_->Listen(addr, port_); }

base::Error HttpServer::Serve() {
  if (base::Error err = server_->Serve()) {
    return base::Error::New(fmt::format("serve http: приём соединений прервался: {}", err));
  }
  return {};
}

void HttpServer::Stop() { server_->Stop(); }

}  // namespace app

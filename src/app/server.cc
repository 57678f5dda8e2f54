#include "app/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/quote.h"
#include "handler/http_error.h"
#include "handler/request.h"
#include "platform/peer_user.h"

namespace app {

namespace {

using Clock = std::chrono::steady_clock;

// The library reads a whole body before any route sees it. The largest body
// a route takes is one browser-tab chunk (1 MiB); a bigger one is refused
// with 413 before it is read, so no page can make the program hold
// gigabytes. Routes still apply their own, smaller limits with their own
// answers.
constexpr size_t kMaxBodyBytes = 8 << 20;

// Everything, line breaks in a decoded path included.
constexpr const char* kAnyPath = R"([\s\S]*)";

// After the last answer of a connection, what the client still sends is
// read and dropped for this long before the socket is closed: closing over
// unread bytes resets the connection, and the client may lose the answer.
constexpr auto kLinger = std::chrono::milliseconds(100);

constexpr const char* kForeignUser = "доступ только для пользователя, запустившего программу";
constexpr const char* kTooManyStreams = "слишком много открытых потоков состояния";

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

std::string userName(uid_t uid) {
  passwd pw{}, *found = nullptr;
  char buf[1024];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) return found->pw_name;
  return "?";
}

// ---- Workers ---------------------------------------------------------------

// A fixed number of workers for ordinary requests. A job that turns out to
// be long-lived (a status stream) leaves the pool: its thread carries on
// with it alone and a new worker takes its place, so the pool always has
// its full number for everything else.
class Workers final : public httplib::TaskQueue {
 public:
  explicit Workers(size_t n) : st_(std::make_shared<State>()) {
    for (size_t i = 0; i < n; ++i) spawn(st_);
  }

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard l(st_->mu);
      st_->jobs.push_back(std::move(fn));
    }
    st_->more.notify_one();
  }

  // Waits until every job, long-lived ones included, has ended.
  void shutdown() override {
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

// What the routes learn about the connection their request came on. One
// connection is served by one thread from start to end.
struct Connection {
  int fd = -1;
  // Why this connection is not served; empty when it is.
  std::string refusal;
  bool refusalLogged = false;
  // The current request must be in by then; unset once it is.
  std::optional<Clock::time_point> deadline;
  bool expired = false;
  bool stream = false;  // the current request holds a stream slot
  bool last = false;    // the current answer ends the connection
};

thread_local Connection* t_conn = nullptr;

// The socket as the library reads and writes it, with one deadline for the
// whole of a request's headers and body on top of the library's per-read
// and per-write time-outs.
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(Connection& c, std::chrono::milliseconds readTimeout, std::chrono::milliseconds writeTimeout)
      : c_(c), readTimeout_(readTimeout), writeTimeout_(writeTimeout) {}

  bool is_readable() const override {
    int timeout = static_cast<int>(readTimeout_.count());
    if (c_.deadline) {
      if (Clock::now() >= *c_.deadline) return expire();
      timeout = std::min(timeout, msUntil(*c_.deadline) + 1);
    }
    if (waitFor(c_.fd, POLLIN, timeout)) return true;
    if (c_.deadline && Clock::now() >= *c_.deadline) expire();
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
    if (off_ < len_) {
      size_t n = std::min(size, len_ - off_);
      std::memcpy(ptr, buf_ + off_, n);
      off_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!is_readable()) return -1;
    // The library reads headers a byte at a time: small reads go through
    // a buffer.
    if (size < sizeof buf_) {
      ssize_t n = recvSome(buf_, sizeof buf_);
      if (n <= 0) return n;
      off_ = 0;
      len_ = static_cast<size_t>(n);
      return read(ptr, size);
    }
    return recvSome(ptr, size);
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
  char buf_[4096];
  size_t off_ = 0, len_ = 0;
};

}  // namespace

// The library's server with its connection loop replaced, to know who is
// connecting and to bound how long a request may take to arrive.
class HttpServer::Impl final : public httplib::Server {
 public:
  explicit Impl(ServerLimits limits) : limits_(std::move(limits)) {
    if (!limits_.peerUid) limits_.peerUid = platform::PeerUid;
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

  const ServerLimits& limits() const { return limits_; }

 private:
  bool process_and_close_socket(socket_t sock) override {
    // Not handed on to a restarted program image.
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
    Connection conn;
    conn.fd = sock;
    t_conn = &conn;
    identify(conn);

    bool ok = false;
    for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
      if (!waitFor(sock, POLLIN, static_cast<int>(keep_alive_timeout_sec_ * 1000))) break;
      conn.deadline = Clock::now() + limits_.requestDeadline;
      DeadlineStream strm(conn, toMs(read_timeout_sec_, read_timeout_usec_),
                          toMs(write_timeout_sec_, write_timeout_usec_));
      bool closed = false;
      ok = process_request(strm, left == 1, closed, nullptr);
      if (conn.expired) {
        base::Logf("http: запрос не пришёл за {:g} с, соединение закрыто",
                   std::chrono::duration<double>(limits_.requestDeadline).count());
      }
      if (conn.stream) {
        streams_.fetch_sub(1);
        break;  // this thread has left the workers
      }
      if (!ok || closed || conn.expired || conn.last) break;
    }
    t_conn = nullptr;
    linger(sock);
    ::close(sock);
    return ok;
  }

  void identify(Connection& conn) {
    auto uid = limits_.peerUid(conn.fd);
    if (!uid.ok()) {
      conn.refusal = fmt::format("не удалось узнать, чьё это соединение ({})", uid.error());
      return;
    }
    const uid_t self = ::geteuid();
    if (*uid == self || *uid == 0) return;
    conn.refusal = fmt::format("соединение пользователя {} (uid {})", userName(*uid), *uid);
  }

  static void linger(int sock) {
    ::shutdown(sock, SHUT_WR);
    auto until = Clock::now() + kLinger;
    char buf[4096];
    size_t dropped = 0;
    while (dropped < (1u << 20) && waitFor(sock, POLLIN, msUntil(until))) {
      ssize_t n = ::recv(sock, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      dropped += static_cast<size_t>(n);
    }
  }

  ServerLimits limits_;
  std::atomic<size_t> streams_{0};
};

void serveVersion(const std::string& version, const httplib::Request&, httplib::Response& res) {
  res.status = 200;
  res.set_content("{\"version\":" + base::Quote(version) + "}", "application/json");
}

HttpServer::HttpServer(std::string version, Route root, ServerLimits limits)
    : server_(std::make_unique<Impl>(std::move(limits))) {
  auto dispatch = [version = std::move(version), root = std::move(root)](const httplib::Request& req,
                                                                         httplib::Response& res) {
    if (t_conn) t_conn->deadline.reset();  // the request is in
    if (req.path == "/api/version") {
      // Like every other route: a page of another site whose name was made
      // to resolve to this machine must not learn what runs here.
      if (!handler::LoopbackHost(req.get_header_value("Host"), req.local_port)) {
        return handler::WriteError(res, "чужой источник запроса", 403);
      }
      return serveVersion(version, req, res);
    }
    root(req, res);
  };
  server_->Get(kAnyPath, dispatch);
  server_->Post(kAnyPath, dispatch);
  server_->Put(kAnyPath, dispatch);
  server_->Patch(kAnyPath, dispatch);
  server_->Delete(kAnyPath, dispatch);
  server_->Options(kAnyPath, dispatch);
  // Runs once the headers are in, before any body is read.
  server_->set_pre_routing_handler([dispatch, impl = server_.get()](const httplib::Request& req,
                                                                    httplib::Response& res) {
    using R = httplib::Server::HandlerResponse;
    if (t_conn && !t_conn->refusal.empty()) {
      if (!t_conn->refusalLogged) {
        base::Logf("http: отказано: {}: {} {}", t_conn->refusal, req.method, req.path);
        t_conn->refusalLogged = true;
      }
      handler::WriteError(res, kForeignUser, 403);
      res.set_header("Connection", "close");
      t_conn->last = true;
      return R::Handled;
    }
    if (req.method == "GET" && req.path == kStreamPath && t_conn && !impl->AdmitStream()) {
      // Closed at once: an idle kept-alive connection would hold a worker.
      handler::WriteError(res, kTooManyStreams, 503);
      res.set_header("Connection", "close");
      t_conn->last = true;
      return R::Handled;
    }
    // A request with neither Content-Length nor Transfer-Encoding has no
    // body (`curl -X POST` sends such requests). The library would instead
    // read until the client hangs up and then answer 400 on its own, so
    // these are answered here, before it tries to read.
    if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS") return R::Unhandled;
    if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) return R::Unhandled;
    dispatch(req, res);
    return R::Handled;
  });

  const size_t workers = server_->limits().workers;
  server_->new_task_queue = [workers] { return new Workers(workers); };
  server_->set_payload_max_length(kMaxBodyBytes);
  // Headers and body go out in separate writes; with Nagle's algorithm the
  // body would wait for the client's delayed acknowledgement, about 40 ms
  // on every answer of a kept-alive connection.
  server_->set_tcp_nodelay(true);
  // The library's default also sets SO_REUSEPORT, which would let a second
  // copy of the program share the port instead of failing to start.
  server_->set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
  });
}

HttpServer::~HttpServer() = default;

base::Error HttpServer::Listen(const std::string& addr) {
  addr_ = addr;
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return base::Error::New(fmt::format("listen tcp {}: missing port in address", addr));
  std::string host = addr.substr(0, colon);
  int port = 0;
  try {
    port = std::stoi(addr.substr(colon + 1));
  } catch (...) {
    return base::Error::New(fmt::format("listen tcp {}: invalid port", addr));
  }
  errno = 0;
  if (port == 0) {
    port = server_->bind_to_any_port(host);
    if (port > 0) {
      port_ = port;
      return {};
    }
  } else if (server_->bind_to_port(host, port)) {
    port_ = port;
    return {};
  }
  int e = errno;
  if (e == 0) return base::Error::New(fmt::format("listen tcp {}: не удалось открыть порт", addr));
  return base::Error::New(fmt::format("listen tcp {}: bind: {}", addr, base::ErrnoText(e)));
}

base::Error HttpServer::Serve() {
  serveCalled_ = true;
  if (stopRequested_) {
    serveEnded_ = true;
    return {};
  }
  bool ok = server_->listen_after_bind();
  serveEnded_ = true;
  if (!ok) return base::Error::New(fmt::format("serve http://{}/: приём соединений прервался", addr_));
  return {};
}

void HttpServer::Stop() {
  // The library ignores a stop that comes before its loop has started:
  // either Serve sees the request, or this waits for the loop.
  stopRequested_ = true;
  while (serveCalled_ && !serveEnded_ && !server_->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server_->stop();
}

}  // namespace app

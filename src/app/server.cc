#include "app/server.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/quote.h"

namespace app {

namespace {

constexpr size_t kWorkers = 32;

// The library reads a whole body before any route sees it. The largest body
// a route takes is one browser-tab chunk (1 MiB); a bigger one is refused
// with 413 before it is read, so no page can make the program hold
// gigabytes. Routes still apply their own, smaller limits with their own
// answers.
constexpr size_t kMaxBodyBytes = 8 << 20;

// Everything, line breaks in a decoded path included.
constexpr const char* kAnyPath = R"([\s\S]*)";

}  // namespace

void serveVersion(const std::string& version, const httplib::Request&, httplib::Response& res) {
  res.status = 200;
  res.set_content("{\"version\":" + base::Quote(version) + "}", "application/json");
}

HttpServer::HttpServer(std::string version, Route root) : server_(std::make_unique<httplib::Server>()) {
  auto dispatch = [version = std::move(version), root = std::move(root)](const httplib::Request& req,
                                                                         httplib::Response& res) {
    if (req.path == "/api/version") return serveVersion(version, req, res);
    root(req, res);
  };
  server_->Get(kAnyPath, dispatch);
  server_->Post(kAnyPath, dispatch);
  server_->Put(kAnyPath, dispatch);
  server_->Patch(kAnyPath, dispatch);
  server_->Delete(kAnyPath, dispatch);
  server_->Options(kAnyPath, dispatch);
  // A request with neither Content-Length nor Transfer-Encoding has no body
  // (`curl -X POST` sends such requests). The library would instead read
  // until the client hangs up and then answer 400 on its own, so these are
  // answered here, before it tries to read.
  server_->set_pre_routing_handler([dispatch](const httplib::Request& req, httplib::Response& res) {
    using R = httplib::Server::HandlerResponse;
    if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS") return R::Unhandled;
    if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) return R::Unhandled;
    dispatch(req, res);
    return R::Handled;
  });

  server_->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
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

// The loopback HTTP server of the program.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace httplib {
struct Request;
struct Response;
class Server;
}  // namespace httplib

namespace app {

using Route = std::function<void(const httplib::Request&, httplib::Response&)>;

// `{"version":"..."}` as application/json, no trailing newline, any method.
void serveVersion(const std::string& version, const httplib::Request& req, httplib::Response& res);

// Serves /api/version itself and hands every other request, whatever its
// method or path, to root. Requests run on a pool of workers large enough
// that open event streams and long requests do not hold up the others; the
// server sets no time-outs that would cut a long request short.
class HttpServer {
 public:
  HttpServer(std::string version, Route root);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listener on addr ("host:port"). The error reads like
  // "listen tcp 127.0.0.1:8788: bind: address already in use".
  base::Error Listen(const std::string& addr);
  // The port actually listened on (useful with port 0).
  int port() const { return port_; }
  // Serves until Stop; an error when serving could not go on.
  base::Error Serve();
  // Ends Serve from another thread, whether Serve has started yet or not.
  void Stop();

 private:
  std::unique_ptr<httplib::Server> server_;
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> serveCalled_{false};
  std::atomic<bool> serveEnded_{false};
  int port_ = 0;
  std::string addr_;
};

}  // namespace app

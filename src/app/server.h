// The loopback HTTP server of the program.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace httplib {
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace app {

// A route gets the request's body through `body` as it streams in (null
// for a request that has none), so that it can check the request first and
// bound what it reads.
using Route = std::function<void(const httplib::Request&, httplib::Response&, const httplib::ContentReader* body)>;

// `{"version":"..."}` as application/json, no trailing newline, any method.
void serveVersion(const std::string& version, const httplib::Request& req, httplib::Response& res);

// The path of the live status stream, whose requests never end on their own.
inline constexpr char kStreamPath[] = "/api/record/levels";

// The user owning the other end of a connection (platform::PeerUid).
using PeerLookup = std::function<base::Result<uid_t>(int fd)>;

struct ServerLimits {
  // Workers answering ordinary requests.
  size_t workers = 32;
  // Connections whose request has begun to arrive and waits for a worker;
  // one more is answered 503 at once.
  size_t waiting = 64;
  // Open connections of the user, idle ones included; one more is answered
  // 503 at once.
  size_t connections = 512;
  // Open status streams; one more is answered 503. Streams run on threads
  // of their own, outside the workers.
  size_t maxStreams = 16;
  // From the first byte of a request until its headers and body are in.
  std::chrono::milliseconds requestDeadline{10000};
  // How long a connection may wait for its next request.
  std::chrono::milliseconds idle{5000};
  // Who is connecting; empty: platform::PeerUid.
  PeerLookup peerUid;
  // The one route that takes a whole file as its body (an import): its
  // body may be this large, and it may take as long to arrive as it keeps
  // coming (each read still has the read time-out). Empty: none.
  std::string uploadPath;
  uint64_t uploadMaxBytes = 0;
};

// Serves /api/version itself and hands every other request, whatever its
// method or path, to root.
//
// Only connections of the user running the program (or of root) are
// served: the API can start the microphone and hand out meetings, and any
// account of the machine can reach the loopback port. The others are told
// 403 the moment they connect, before a byte of theirs is read, so they
// cost neither memory nor a worker.
//
// The user's own connections are bounded too. An idle connection holds no
// worker (one thread waits for all of them); a request holds one while it
// arrives and is answered. Beyond the limits above a connection gets 503
// at once. A request's headers are bounded in size (431 beyond), its body
// too (413), whether it comes with a length or in chunks; Host is checked
// before any body is read. A slow client cannot hold a worker for long
// (the request deadline), and status streams cannot take the workers that
// answer everything else. Once a request is in, nothing limits how long its
// answer takes: a processing job runs inside its request.
class HttpServer {
 public:
  HttpServer(std::string version, Route root, ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listener on addr ("host:port"). On the IPv4 loopback address
  // it takes the IPv6 one ([::1]) at the same port too, so that no other
  // account can answer there for http://localhost:PORT/; where the system
  // has IPv6, failing to take it is an error. The error reads like
  // "listen tcp 127.0.0.1:8788: bind: address already in use".
  base::Error Listen(const std::string& addr);
  // The port actually listened on (useful with port 0).
  int port() const { return port_; }
  // Serves until Stop; an error when serving could not go on.
  base::Error Serve();
  // Ends Serve from another thread, whether Serve has started yet or not.
  void Stop();

 private:
  class Impl;
  std::unique_ptr<Impl> server_;
  int port_ = 0;
};

}  // namespace app

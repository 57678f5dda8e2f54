/*
 * Tests the HTTP server and the helpers that open its page in a browser. Most tests start an
 * `HttpServer` with a handler of their own, call `Listen` (which fixes the port), run `Serve` on a
 * thread, and end with `Stop` and then a join. Well-formed traffic goes through `httplib::Client`.
 * Requests that are slow, partial, or carry a chosen Host header go through `Raw`, or through a
 * bare socket. Limits such as workers, queue, connections, streams, deadline and peer identity are
 * set through `ServerLimits`, and each test checks the status line, the body text and the log
 * lines they lead to.
 */
#include "app/server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <thread>

#include "app/browser.h"
#include "base/log.h"
#include "app/test/raw_client.h"
#include "base/testing/log_lines.h"

namespace app {
namespace {

using testing::Get;
using testing::Raw;

// Owns a server whose handler echoes "root:METHOD:PATH", so a test can tell which requests reached
// the root handler and which the server answered itself.
class Serving {
 public:
  explicit Serving(std::string version)
      : server(std::move(version), [](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader*) {
          res.set_content("root:" + req.method + ":" + req.path, "text/plain");
        }) {}
  // Stop comes before the join so that `Serve` can return; joining first would leave the
  // destructor waiting on the serving thread.
  ~Serving() {
    server.Stop();
    if (thread.joinable()) thread.join();
  }
  // Listen runs on the caller's thread, so a bind error is returned before any thread starts, and
  // `server.port()` is valid once Start succeeds.
  base::Error Start(const std::string& addr) {
    if (base::Error err = server.Listen(addr)) return err;
    thread = std::thread([this] { served = server.Serve(); });
    return {};
  }
  HttpServer server;
  std::thread thread;
  // Written by the serving thread when `Serve` returns; read it only after the thread is joined.
  base::Error served;
};

// The version route answers GET, POST and DELETE alike with JSON that escapes the quotes and keeps
// the UTF-8 text as it is. Every other path, including one below /api/version, goes to the root
// handler.
TEST(HttpServer, VersionForAnyMethodAndEverythingElseToRoot) {
  Serving s("abc \"q\" — версия");
  ASSERT_TRUE(s.Start("127.0.0.1:0").ok());
  httplib::Client c("127.0.0.1", s.server.port());

  httplib::Result versions[] = {c.Get("/api/version"), c.Post("/api/version", "", "text/plain"),
                                c.Delete("/api/version")};
  for (auto& res : versions) {
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(res->body, R"({"version":"abc \"q\" — версия"})");
  }

  struct Case {
    httplib::Result res;
    std::string want;
  };
  Case cases[] = {
      {c.Get("/"), "root:GET:/"},
      {c.Get("/api/version/x"), "root:GET:/api/version/x"},
      {c.Patch("/api/meetings/x", "", "text/plain"), "root:PATCH:/api/meetings/x"},
      {c.Put("/a%0Ab", "", "text/plain"), "root:PUT:/a\nb"},
      {c.Options("/x"), "root:OPTIONS:/x"},
  };
  for (auto& k : cases) {
    ASSERT_TRUE(k.res) << k.want;
    EXPECT_EQ(k.res->body, k.want);
  }
  // HEAD on the version route still gets 200, but with no body.
  auto head = c.Head("/api/version");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
}

// A POST without Content-Length (as `curl -X POST` sends it) has an empty
// body and is answered at once, not after the client gives up.
TEST(HttpServer, PostWithoutLengthIsAnsweredAtOnce) {
  Serving s("v");
  ASSERT_TRUE(s.Start("127.0.0.1:0").ok());
  // A bare socket sends a request with no Content-Length header at all.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(s.server.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The 3 s receive timeout bounds each recv, so a server still waiting for a body makes recv fail
  // and the loop end instead of hanging.
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string request =
      "POST /api/record/stop HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.server.port()) + "\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string got;
  char buf[4096];
  while (got.find("root:POST:/api/record/stop") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // rfind with position 0 only matches at the start, so this checks that the reply begins with the
  // status line.
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  EXPECT_NE(got.find("root:POST:/api/record/stop"), std::string::npos) << got;
}

// Bodies far beyond what any route takes are refused before being read:
// the answer comes without the client sending a byte of the body.
TEST(HttpServer, OversizedBodyRefused) {
  Serving s("v");
  ASSERT_TRUE(s.Start("127.0.0.1:0").ok());
  const int port = s.server.port();
  httplib::Client c("127.0.0.1", port);
  // 2 << 20 is 2 MiB, a body the server is expected to accept. The raw request below declares 9 <<
  // 20, which is 9 MiB, and sends no body bytes at all.
  auto fits = c.Post("/api/record/tab/me", std::string(2 << 20, 'x'), "application/octet-stream");
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->body, "root:POST:/api/record/tab/me");
  Raw huge(port);
  ASSERT_TRUE(huge.Send("POST /api/record/tab/me HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Length: " + std::to_string(9 << 20) + "\r\n\r\n"));
  // ReadUntil returns as soon as the Russian refusal text arrives, or after its default 10 s.
  std::string got = huge.ReadUntil("слишком большое\n");
  EXPECT_EQ(got.rfind("HTTP/1.1 413", 0), 0u) << got;
  EXPECT_NE(got.find("тело запроса слишком большое\n"), std::string::npos) << got;
}

// A second server on a taken port fails with the listener's own words
// instead of quietly sharing the port.
TEST(HttpServer, TakenPort) {
  Serving first("v");
  ASSERT_TRUE(first.Start("127.0.0.1:0").ok());
  std::string addr = "127.0.0.1:" + std::to_string(first.server.port());
  // This handler is never reached, because Listen fails first.
  HttpServer second("v", [](const httplib::Request&, httplib::Response&, const httplib::ContentReader*) {});
  base::Error err = second.Listen(addr);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "listen tcp " + addr + ": bind: address already in use");
}

// Long requests (an event stream, a processing job) must not starve others.
TEST(HttpServer, SlowRequestsDoNotBlockOthers) {
  // Every /slow request is held in the handler until `release` is set, so twelve clients each pin
  // a request for as long as the test wants.
  std::atomic<bool> release{false};
  HttpServer server("v", [&](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader*) {
    if (req.path == "/slow") {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    res.set_content("ok", "text/plain");
  });
  ASSERT_TRUE(server.Listen("127.0.0.1:0").ok());
  std::thread serving([&] { (void)server.Serve(); });

  std::vector<std::thread> slow;
  for (int i = 0; i < 12; ++i) {
    slow.emplace_back([&] {
      httplib::Client c("127.0.0.1", server.port());
      c.set_read_timeout(60);
      (void)c.Get("/slow");
    });
  }
  // The 200 ms pause gives the slow clients time to connect and enter the handler before /fast is
  // sent; /fast must still be answered while all twelve are held.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  httplib::Client c("127.0.0.1", server.port());
  auto res = c.Get("/fast");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ok");

  // Releasing before the joins lets the slow clients finish now, not at their 60 s read timeout.
  release = true;
  for (auto& t : slow) t.join();
  server.Stop();
  serving.join();
}

// Only connections of the program's own user, or of root, are served; the
// others learn why, and the body they send is not even read.
TEST(HttpServer, OnlyTheProgramsUserIsServed) {
  const uid_t self = ::geteuid();
  // 65534 is taken unless it is the test's own uid, in which case 65533 is used, so `other` never
  // equals `self` (root included).
  const uid_t other = self == 65534 ? 65533 : 65534;
  const std::string refused = "доступ только для пользователя, запустившего программу\n";
  struct Case {
    const char* name;
    base::Result<uid_t> peer;
    bool served;
    std::string logged;  // the start of the log line for a refusal
  } cases[] = {
      {"the same user", self, true, ""},
      {"root", uid_t(0), true, ""},
      {"another user", other, false, "http: отказано: соединение пользователя "},
      {"unknown", base::Error::New("peer: lost"),
       false, "http: отказано: не удалось узнать, чьё это соединение (peer: lost)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls{0};
    ServerLimits limits;
    // The peer lookup is replaced so each case decides whose connection it is; the socket argument
    // is ignored.
    limits.peerUid = [&](int) { return c.peer; };
    HttpServer server("v", [&](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader*) {
      ++calls;
      res.set_content("root:" + req.method + ":" + req.path, "text/plain");
    }, limits);
    ASSERT_TRUE(server.Listen("127.0.0.1:0").ok());
    std::thread serving([&] { (void)server.Serve(); });
    base::testing::LogLines log;
    {
      httplib::Client cl("127.0.0.1", server.port());
      // /api/version is answered by the server itself, so the handler counts 2 calls when the
      // connection is served and 0 when it is refused, which shows the refusal also covers the
      // version route.
      httplib::Result answers[] = {cl.Get("/api/meetings"), cl.Post("/api/record/stop", "{}", "application/json"),
                                   cl.Get("/api/version")};
      for (auto& a : answers) {
        ASSERT_TRUE(a) << httplib::to_string(a.error());
        EXPECT_EQ(a->status, c.served ? 200 : 403);
        if (!c.served) {
          EXPECT_EQ(a->body, refused);
        }
      }
    }
    EXPECT_EQ(calls, c.served ? 2 : 0);
    if (!c.served) {
      auto lines = log.get();
      ASSERT_FALSE(lines.empty());
      // Only the first log line is checked, and only its start, because the "another user" line
      // goes on past the prefix.
      EXPECT_EQ(lines[0].rfind(c.logged, 0), 0u) << lines[0];
    }
    server.Stop();
    serving.join();
  }
}

// A page of another site whose name was made to resolve to 127.0.0.1 gets
// nothing from /api/version either.
TEST(HttpServer, VersionNeedsTheLoopbackHost) {
  Serving s("v1");
  ASSERT_TRUE(s.Start("127.0.0.1:0").ok());
  const int port = s.server.port();
  struct Case {
    std::string host;
    std::string answer;
  } cases[] = {
      {"127.0.0.1:" + std::to_string(port), "HTTP/1.1 200"},
      {"localhost:" + std::to_string(port), "HTTP/1.1 200"},
      {"rebind.example:" + std::to_string(port), "HTTP/1.1 403"},
      {"127.0.0.1:1", "HTTP/1.1 403"},
  };
  for (const Case& c : cases) {
    Raw r(port);
    ASSERT_TRUE(r.Send(Get("/api/version", port, c.host)));
    std::string got = r.ReadUntil("\r\n\r\n");
    EXPECT_EQ(got.rfind(c.answer, 0), 0u) << c.host << ": " << got;
  }
}

// Streams beyond the cap are refused; those admitted do not take the
// workers that answer everything else, and a closed one frees its slot.
TEST(HttpServer, StreamsAreCappedAndLeaveTheWorkersFree) {
  // Two workers and room for three streams: five stream requests should give three 200s and two
  // 503s. The provider writes an event every 20 ms until the sink stops accepting, then returns
  // false to end the stream.
  ServerLimits limits;
  limits.workers = 2;
  limits.maxStreams = 3;
  HttpServer server("v", [](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader*) {
    if (req.path != kStreamPath) return res.set_content("ok", "text/plain");
    res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
      while (sink.is_writable() && sink.write("data: x\n\n", 9)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return false;
    });
  }, limits);
  ASSERT_TRUE(server.Listen("127.0.0.1:0").ok());
  std::thread serving([&] { (void)server.Serve(); });
  const int port = server.port();

  std::vector<std::unique_ptr<Raw>> streams;
  int open = 0, refused = 0;
  for (int i = 0; i < 5; ++i) {
    streams.push_back(std::make_unique<Raw>(port));
    ASSERT_TRUE(streams.back()->Send(Get(kStreamPath, port)));
    std::string got = streams.back()->ReadUntil("\r\n\r\n");
    if (got.rfind("HTTP/1.1 200", 0) == 0) {
      ++open;
    } else {
      EXPECT_EQ(got.rfind("HTTP/1.1 503", 0), 0u) << got;
      // Raw keeps everything received so far, so this second ReadUntil searches the same reply and
      // waits only for the rest of the body.
      EXPECT_NE(streams.back()->ReadUntil("потоков состояния").find("слишком много открытых потоков состояния"),
                std::string::npos);
      ++refused;
    }
  }
  EXPECT_EQ(open, 3);
  EXPECT_EQ(refused, 2);

  // Both workers are still there for other requests.
  std::vector<std::thread> others;
  std::atomic<int> answered{0};
  // Four ordinary requests, with two workers and three streams open, must all finish within a
  // second; that only holds if open streams do not occupy the workers.
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) {
    others.emplace_back([&] {
      httplib::Client c("127.0.0.1", port);
      auto r = c.Get("/api/meetings");
      if (r && r->body == "ok") ++answered;
    });
  }
  for (auto& t : others) t.join();
  EXPECT_EQ(answered, 4);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

  // A page that goes away gives its slot back.
  streams[0]->Close();
  bool reopened = false;
  for (int i = 0; i < 100 && !reopened; ++i) {
    Raw again(port);
    ASSERT_TRUE(again.Send(Get(kStreamPath, port)));
    reopened = again.ReadUntil("\r\n\r\n").rfind("HTTP/1.1 200", 0) == 0;
    if (!reopened) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(reopened);

  // Closing the remaining streams before Stop ends their providers, whose write loop stops once
  // the sink is no longer writable.
  streams.clear();
  server.Stop();
  serving.join();
}

// The user's own connections are bounded too: beyond the open connections
// allowed, or with every worker busy and the queue full, a connection is
// told 503 at once; once some go away, others are served again.
TEST(HttpServer, TheUsersConnectionsAreBoundedToo) {
  // One worker, one waiting place and three open connections at most.
  ServerLimits limits;
  limits.workers = 1;
  limits.waiting = 1;
  limits.connections = 3;
  std::atomic<bool> inSlow{false}, release{false};
  HttpServer server(
      "v",
      [&](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader*) {
        if (req.path == "/slow") {
          inSlow = true;
          while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        res.set_content("ok", "text/plain");
      },
      limits);
  ASSERT_TRUE(server.Listen("127.0.0.1:0").ok());
  std::thread serving([&] { (void)server.Serve(); });
  const int port = server.port();
  const std::string busy = "слишком много соединений — повторите запрос позже\n";
  auto refusedAtOnce = [&](Raw& r) {
    std::string got = r.ReadUntil(busy, std::chrono::seconds(10));
    // ends_with makes sure the whole refusal body has arrived, not just the status line.
    return got.rfind("HTTP/1.1 503 ", 0) == 0 && got.ends_with(busy);
  };

  {
    SCOPED_TRACE("idle connections beyond the cap");
    std::vector<std::unique_ptr<Raw>> idle;
    // Three idle connections fill the cap of 3, so a fourth is refused even though no request is
    // running.
    for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<Raw>(port));
    Raw extra(port);
    ASSERT_TRUE(extra.Send(Get("/fast", port)));
    EXPECT_TRUE(refusedAtOnce(extra));
    // Closing them frees the slots only once the server notices, hence up to 500 tries 10 ms
    // apart.
    idle.clear();
    bool served = false;
    for (int i = 0; i < 500 && !served; ++i) {
      Raw again(port);
      ASSERT_TRUE(again.Send(Get("/fast", port)));
      served = again.ReadUntil("ok").rfind("HTTP/1.1 200 ", 0) == 0;
      if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(served);
  }
  {
    SCOPED_TRACE("requests beyond the queue");
    // This request holds the single worker; the loop waits up to about 5 s for it to enter the
    // handler.
    Raw slow(port);
    ASSERT_TRUE(slow.Send(Get("/slow", port)));
    for (int i = 0; i < 1000 && !inSlow; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(inSlow);
    // One of these waits for the worker, the other is told to come back.
    Raw a(port), b(port);
    ASSERT_TRUE(a.Send(Get("/fast", port)));
    ASSERT_TRUE(b.Send(Get("/fast", port)));
    Raw* waiting = nullptr;
    for (int i = 0; i < 1000 && !waiting; ++i) {
      if (a.ReadUntil("\r\n", std::chrono::milliseconds(5)).starts_with("HTTP/1.1 503 ")) waiting = &b;
      if (b.ReadUntil("\r\n", std::chrono::milliseconds(5)).starts_with("HTTP/1.1 503 ")) waiting = &a;
    }
    ASSERT_NE(waiting, nullptr);
    EXPECT_TRUE(refusedAtOnce(waiting == &a ? b : a));
    // Once the held request finishes, the worker takes the queued one, so both it and `slow` end
    // with 200.
    release = true;
    EXPECT_EQ(waiting->ReadUntil("ok").rfind("HTTP/1.1 200 ", 0), 0u);
    EXPECT_EQ(slow.ReadUntil("ok").rfind("HTTP/1.1 200 ", 0), 0u);
  }
  release = true;
  server.Stop();
  serving.join();
}

// A client that sends its request a byte at a time is cut off at the
// deadline, whether it dribbles the headers or the body.
TEST(HttpServer, ARequestMustArriveInTime) {
  ServerLimits limits;
  limits.workers = 2;
  // A 300 ms deadline for the whole request, against a dribble of 50 ms per byte.
  limits.requestDeadline = std::chrono::milliseconds(300);
  // Like the routes, it reads a body it is sent, and answers once it has it.
  HttpServer server(
      "v",
      [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader* body) {
        // The handler reads the whole body through the ContentReader before answering; if reading
        // fails it returns without content, so a cut-off body never yields "ok".
        if (body && !(*body)([](const char*, size_t) { return true; })) return;
        res.set_content("ok", "text/plain");
      },
      limits);
  ASSERT_TRUE(server.Listen("127.0.0.1:0").ok());
  std::thread serving([&] { (void)server.Serve(); });
  const int port = server.port();

  struct Case {
    const char* name;
    std::string head;  // sent at once
    std::string rest;  // then a byte every 50 ms
  } cases[] = {
      {"headers", "GET / HTTP/1.1\r\n",
       "Host: 127.0.0.1:" + std::to_string(port) + "\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n\r\n"},
      {"body",
       "POST /api/meetings/x/process HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Length: 60\r\n\r\n",
       std::string(60, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::LogLines log;
    Raw slow(port);
    ASSERT_TRUE(slow.Send(c.head));
    auto start = std::chrono::steady_clock::now();
    std::atomic<bool> done{false};
    // Stops when `done` is set or once Send fails after the server has closed the connection.
    std::thread dribble([&] {
      for (char ch : c.rest) {
        if (done || !slow.Send(std::string_view(&ch, 1))) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    // Meanwhile others are served.
    httplib::Client other("127.0.0.1", port);
    auto r = other.Get("/api/meetings");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");

    // "never" does not arrive, so ReadUntil returns only when the server closes or after 5 s;
    // ClosedByServer tells these two apart.
    std::string got = slow.ReadUntil("never", std::chrono::seconds(5));
    done = true;
    dribble.join();
    EXPECT_TRUE(slow.ClosedByServer()) << got;
    EXPECT_EQ(got.find("ok"), std::string::npos) << got;
    // Under 2 s means the cut came from the deadline, well before the dribble would have finished.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    auto lines = log.get();
    // The log line gives the deadline in seconds, 300 ms shown as 0.3.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "http: запрос не пришёл за 0.3 с, соединение закрыто"),
              lines.end())
        << ::testing::PrintToString(lines);
  }
  server.Stop();
  serving.join();
}

// With a failing runner, the command and its error are logged. With no graphical session, nothing
// runs but the address is still logged. A successful run logs nothing. The sink is reset at the
// end so later tests log normally.
TEST(BrowserOpener, LogsInsteadOfFailingSilently) {
  std::vector<std::string> lines;
  base::SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  std::vector<std::vector<std::string>> ran;
  auto failing = [&](const std::vector<std::string>& argv) {
    ran.push_back(argv);
    return base::Error::New("exit status 3");
  };

  runBrowserOpener("http://127.0.0.1:8788/", true, failing);
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0], (std::vector<std::string>{"xdg-open", "http://127.0.0.1:8788/"}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("открыть браузер не удалось (xdg-open http://127.0.0.1:8788/): exit status 3\n"))
      << lines[0];

  runBrowserOpener("http://127.0.0.1:8788/", false, failing);
  EXPECT_EQ(ran.size(), 1u);  // no graphical session: nothing run
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("http://127.0.0.1:8788/"), std::string::npos);

  runBrowserOpener("http://x/", true, [](const std::vector<std::string>&) { return base::Error(); });
  EXPECT_EQ(lines.size(), 2u);
  base::SetLogSink(nullptr);
}

// The desktop entry's start finds a program already serving and only opens
// its page; anything else at the address means a start of its own.
TEST(BrowserOpener, PageOfARunningProgram) {
  const char* display = std::getenv("DISPLAY");
  std::string savedDisplay = display ? display : "";
  ::setenv("DISPLAY", ":0", 1);
  std::vector<std::vector<std::string>> ran;
  auto record = [&](const std::vector<std::string>& argv) {
    ran.push_back(argv);
    return base::Error();
  };

  Serving ours("v1");
  ASSERT_TRUE(ours.Start("127.0.0.1:0").ok());
  const std::string addr = "127.0.0.1:" + std::to_string(ours.server.port());
  // value_or(false) makes an error count as a failure, so the test expects a real true here.
  EXPECT_EQ(programAnswersAt(addr).value_or(false), true);
  EXPECT_EQ(openRunningPage(addr, record).value_or(false), true);
  EXPECT_EQ(ran, (std::vector<std::vector<std::string>>{{"xdg-open", "http://" + addr + "/"}}));

  // A server that answers /api/version with other JSON, and a port with nothing listening on it,
  // must both give a real false (value_or(true) turns an error into a failure) and open nothing.
  httplib::Server other;
  other.Get("/api/version", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"name\":\"something else\"}", "application/json");
  });
  int otherPort = other.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { other.listen_after_bind(); });
  for (const std::string& a : {"127.0.0.1:" + std::to_string(otherPort), "127.0.0.1:" + std::to_string(testing::freePort())}) {
    SCOPED_TRACE(a);
    EXPECT_EQ(programAnswersAt(a).value_or(true), false);
    EXPECT_EQ(openRunningPage(a, record).value_or(true), false);
  }
  // Still one run: only our own server's page was opened.
  EXPECT_EQ(ran.size(), 1u);
  other.stop();
  serving.join();

  if (display) {
    ::setenv("DISPLAY", savedDisplay.c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
}

}  // namespace
}  // namespace app

#include "app/server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "app/browser.h"
#include "base/log.h"

namespace app {
namespace {

class Serving {
 public:
  explicit Serving(std::string version)
      : server(std::move(version), [](const httplib::Request& req, httplib::Response& res) {
          res.set_content("root:" + req.method + ":" + req.path, "text/plain");
        }) {}
  ~Serving() {
    server.Stop();
    if (thread.joinable()) thread.join();
  }
  base::Error Start(const std::string& addr) {
    if (base::Error err = server.Listen(addr)) return err;
    thread = std::thread([this] { served = server.Serve(); });
    return {};
  }
  HttpServer server;
  std::thread thread;
  base::Error served;
};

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
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(s.server.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string request = "POST /api/record/stop HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string got;
  char buf[4096];
  while (got.find("root:POST:/api/record/stop") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  EXPECT_NE(got.find("root:POST:/api/record/stop"), std::string::npos) << got;
}

// Bodies far beyond what any route takes are refused before being read.
TEST(HttpServer, OversizedBodyRefused) {
  Serving s("v");
  ASSERT_TRUE(s.Start("127.0.0.1:0").ok());
  httplib::Client c("127.0.0.1", s.server.port());
  auto fits = c.Post("/api/record/tab/me", std::string(2 << 20, 'x'), "application/octet-stream");
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->body, "root:POST:/api/record/tab/me");
  auto huge = c.Post("/api/record/tab/me", std::string(9 << 20, 'x'), "application/octet-stream");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->status, 413);
}

// A second server on a taken port fails with the listener's own words
// instead of quietly sharing the port.
TEST(HttpServer, TakenPort) {
  Serving first("v");
  ASSERT_TRUE(first.Start("127.0.0.1:0").ok());
  std::string addr = "127.0.0.1:" + std::to_string(first.server.port());
  HttpServer second("v", [](const httplib::Request&, httplib::Response&) {});
  base::Error err = second.Listen(addr);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "listen tcp " + addr + ": bind: address already in use");
}

// Long requests (an event stream, a processing job) must not starve others.
TEST(HttpServer, SlowRequestsDoNotBlockOthers) {
  std::atomic<bool> release{false};
  HttpServer server("v", [&](const httplib::Request& req, httplib::Response& res) {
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
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  httplib::Client c("127.0.0.1", server.port());
  auto res = c.Get("/fast");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ok");

  release = true;
  for (auto& t : slow) t.join();
  server.Stop();
  serving.join();
}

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

int closedPort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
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
  EXPECT_TRUE(programAnswersAt(addr));
  EXPECT_TRUE(openRunningPage(addr, record));
  EXPECT_EQ(ran, (std::vector<std::vector<std::string>>{{"xdg-open", "http://" + addr + "/"}}));

  httplib::Server other;
  other.Get("/api/version", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"name\":\"something else\"}", "application/json");
  });
  int otherPort = other.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { other.listen_after_bind(); });
  for (const std::string& a : {"127.0.0.1:" + std::to_string(otherPort), "127.0.0.1:" + std::to_string(closedPort())}) {
    SCOPED_TRACE(a);
    EXPECT_FALSE(programAnswersAt(a));
    EXPECT_FALSE(openRunningPage(a, record));
  }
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

/*
 * Tests the model downloader end to end against a local HTTP server. Each Downloads test sets a
 * models folder, a mirror base and short fetch limits, writes a catalog whose entries point at
 * that server, runs a download until idle, and then checks three things: the files on disk, the
 * server's hit count per path and what List reports per entry. Helper listeners give refused
 * connections and peers that never answer, and Sha and Upper make catalog digests. The Catalog,
 * Causes and VerdictCache tests call parsing, cause mapping and file checking directly, with no
 * server.
 */
#include "models/download.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/testing/files.h"
#include "base/testing/log_lines.h"
#include "models/catalog.h"
#include "models/digest.h"

namespace models {
namespace {

using base::testing::ReadText;
using base::testing::WriteText;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Hex SHA-256 of data in lower case, two digits per byte, the form a catalog's sha256 field takes;
// EVP_Digest writes n bytes (32 for SHA-256) into md.
std::string Sha(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// Upper-cases every byte; the cast to unsigned char keeps toupper defined for bytes above 127.
// Used to show that digests match whatever their case.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// A model server on a free loopback port. /files/<name> serves a body,
// /gone/<name> answers 404, /broken/<name> 500, /stall/<name> sends part of a body and then
// goes silent until the test ends.
class Server {
 public:
  // One handler serves all four prefixes: the first capture picks the behaviour, the second names
  // a body in bodies_. The port is bound before the listen thread starts, so Base() is valid once
  // the constructor returns, and the wait on is_running keeps tests from connecting before the
  // server accepts.
  Server() {
    svr_.Get(R"(/(files|gone|stall|broken)/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::string kind = req.matches[1], name = req.matches[2];
      {
        std::lock_guard lock(mu_);
        // Every request is counted by its full path before its kind is looked at, so 404 and 500
        // answers count as hits too; the test thread reads hits_, hence the mutex.
        hits_[req.path]++;
      }
      if (kind == "broken") {
        res.status = 500;
        return;
      }
      // An unknown name answers 404 under every prefix except broken, which has already answered
      // 500.
      if (kind == "gone" || !bodies_.count(name)) {
        res.status = 404;
        return;
      }
      std::string body = bodies_.at(name);
      if (kind == "files") {
        res.set_content(body, "application/octet-stream");
        return;
      }
      // stall sends min(size, stallAfter_) bytes while the announced length is the whole body,
      // e.g. 3 MiB + 5 of 4 MiB, so the client keeps waiting for the rest; body is captured by
      // value so the provider owns it after the handler returns.
      size_t sent = std::min(body.size(), stallAfter_);
      res.set_content_provider(body.size(), "application/octet-stream",
                               [this, body, sent](size_t offset, size_t, httplib::DataSink& sink) {
                                 // The provider is called again at the offset reached; once offset
                                 // reaches sent it sleeps in 10 ms steps until release_ is set or
                                 // the client is gone, and returning false ends the response.
                                 if (offset < sent) return sink.write(body.data() + offset, sent - offset);
                                 while (!release_ && sink.is_writable()) std::this_thread::sleep_for(10ms);
                                 return false;
                               });
    });
    // Not the library's SO_REUSEPORT: with it a parallel test process may
    // be given the same "free" port and take half of our connections.
    svr_.set_socket_options([](socket_t sock) {
      // SO_REUSEADDR lets the bind succeed over this port's connections still in TIME_WAIT without
      // sharing a port that is live.
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Asking for any port lets the kernel choose a free one on loopback; listening then runs on
    // its own thread.
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // release_ is set first so a stalled content provider leaves its sleep loop instead of holding a
  // server thread while stop and join wait.
  ~Server() {
    release_ = true;
    svr_.stop();
    thread_.join();
  }
  // Bodies are keyed by the path after the prefix, so a mirror request for /files/models/a.onnx
  // needs Serve("models/a.onnx", ...).
  void Serve(const std::string& name, std::string body) { bodies_[name] = std::move(body); }
  void StallAfter(size_t n) { stallAfter_ = n; }
  std::string Base() const { return fmt::format("http://127.0.0.1:{}", port_); }
  // A path never requested gives 0; operator[] also inserts it into hits_.
  int Hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  std::map<std::string, std::string> bodies_;
  size_t stallAfter_ = 0;
  std::atomic<bool> release_{false};
  std::mutex mu_;
  std::map<std::string, int> hits_;
};

// A port on which nothing listens: connections are refused.
int ClosedPort() {
  // Binding to port 0 makes the kernel pick a free loopback port; the socket is closed without
  // listen, so nothing is listening there and a connect is refused.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// A listener that accepts connections and never answers.
class SilentListener {
 public:
  // Listens with a backlog of 8 but never calls accept: the kernel completes the handshake, so the
  // client connects and sends its request, no headers ever come back, and the headers limit ends
  // the wait.
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 8);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// One catalog entry as the tests write it; sizeMB defaults to 1 and sets the size List reports for
// the entry.
struct Model {
  std::string id, file, url, sha;
  int64_t sizeMB = 1;
};

// The field names are the ones ParseCatalog reads; each entry's display name is "Model " + id, and
// prefer is always "url".
std::string CatalogOf(const std::vector<Model>& ms) {
  nlohmann::json doc = {{"prefer", "url"}, {"models", nlohmann::json::array()}};
  for (const auto& m : ms) {
    doc["models"].push_back({{"id", m.id}, {"name", "Model " + m.id}, {"file", m.file},
                             {"size_mb", m.sizeMB}, {"sha256", m.sha}, {"url", m.url}});
  }
  return doc.dump();
}

class Downloads : public ::testing::Test {
 protected:
  // The models folder is not created here, so tests show that a download creates it. The headers
  // and idle limits drop to 300 ms so that silent listeners and stalls fail quickly; connect keeps
  // its default.
  void SetUp() override {
    // Not there yet: a download makes it.
    dir_ = fs::path(tmp_.path()) / "models";
    SetDir(dir_.string());
    SetMirror(server_.Base() + "/mirror-base");
    FetchLimits limits;
    limits.headers = 300ms;
    limits.idle = 300ms;
    testing::SetLimits(limits);
  }
  // Waits for any run still going before clearing the settings, so a download cannot run on into
  // the next test's catalog or folder.
  void TearDown() override {
    EXPECT_TRUE(testing::WaitIdle(30s));
    SetCatalog("");
    testing::SetLimits(FetchLimits{});
    SetMirror("");
    SetDir("");
  }
  // An empty error from StartDownload means the run began; WaitIdle blocks up to 30 s until it
  // ends, so checks after Run see the run's final state.
  void Run() {
    ASSERT_FALSE(StartDownload());
    ASSERT_TRUE(testing::WaitIdle(30s));
  }
  // Keys List() by id; a failing List is reported and gives an empty map, so later lookups get a
  // default Public.
  std::map<std::string, Public> ListById() {
    auto list = List();
    EXPECT_TRUE(list.ok()) << list.error().message();
    std::map<std::string, Public> out;
    if (list.ok()) {
      for (auto& p : *list) out[p.id] = p;
    }
    return out;
  }
  // Regular files under the models folder, relative paths.
  std::vector<std::string> Files() {
    // A missing folder gives an empty list rather than an iterator error, and sorting makes the
    // result independent of directory order.
    std::vector<std::string> out;
    if (!fs::exists(dir_)) return out;
    for (auto& e : fs::recursive_directory_iterator(dir_)) {
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir_).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  Server server_;
  base::testing::TempDir tmp_{"models"};
  fs::path dir_;
};

// Pins the built-in catalog: ids, files and sizes in download order, every url on https, mirror
// urls built as base + models/ + file with no doubled slash, and an empty base giving an empty
// mirror url.
TEST(Catalog, BuiltinListsTheSevenFilesInDownloadOrder) {
  auto cat = ParseCatalog(BuiltinCatalogJSON());
  ASSERT_TRUE(cat.ok()) << cat.error().message();
  EXPECT_EQ(cat->prefer, "url");
  std::vector<std::tuple<std::string, std::string, int64_t>> want = {
      {"gigaam_encoder", "v3_e2e_rnnt_encoder.onnx", 844},
      {"gigaam_decoder", "v3_e2e_rnnt_decoder.onnx", 4},
      {"gigaam_joint", "v3_e2e_rnnt_joint.onnx", 3},
      {"gigaam_vocab", "v3_e2e_rnnt_vocab.txt", 0},
      {"silero", "silero_vad.onnx", 1},
      {"campplus", "3dspeaker_campplus.onnx", 27},
      {"pyannote", "sherpa-onnx-pyannote-segmentation-3-0/model.onnx", 6},
  };
  ASSERT_EQ(cat->models.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(cat->models[i].id, std::get<0>(want[i]));
    EXPECT_EQ(cat->models[i].file, std::get<1>(want[i]));
    EXPECT_EQ(cat->models[i].sizeMB, std::get<2>(want[i]));
    EXPECT_EQ(cat->models[i].url.rfind("https://", 0), 0u);
  }
  EXPECT_EQ(MirrorURL("https://m.example/", cat->models[6]),
            "https://m.example/models/sherpa-onnx-pyannote-segmentation-3-0/model.onnx");
  EXPECT_EQ(MirrorURL("", cat->models[0]), "");
}

TEST(Catalog, RefusesFilesOutsideTheFolderAndBadDigests) {
  // A 64-character digest is well formed, so only the path can make these entries fail: a parent
  // step, an absolute path, empty or dot segments, an empty name.
  std::string sha(64, 'a');
  for (std::string file : {"../x.onnx", "/etc/passwd", "a//b", "a/./b", ""}) {
    EXPECT_FALSE(ParseCatalog(CatalogOf({{"x", file, "http://h/x", sha}})).ok()) << file;
  }
  // Too short a digest fails, and so do a non-string id and text that is not JSON.
  EXPECT_FALSE(ParseCatalog(CatalogOf({{"x", "x.onnx", "http://h/x", "abc"}})).ok());
  EXPECT_FALSE(ParseCatalog(R"({"models": [{"id": 1}]})").ok());
  EXPECT_FALSE(ParseCatalog("not json").ok());
}

TEST(Catalog, ReadsACatalogFileOnlyWhenItParses) {
  base::testing::TempDir tmp("catalog");
  fs::path p = tmp / "catalog.json";
  std::string doc = CatalogOf({{"x", "sub/x.onnx", "http://h/x", std::string(64, 'b')}});
  WriteText(p, doc);
  // ReadCatalogFile returns the text unchanged when it parses. It fails when an entry's path
  // leaves the folder, when the file is missing (and that message names the path) and when the
  // path is a folder.
  auto read = ReadCatalogFile(p.string());
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(*read, doc);
  WriteText(p, CatalogOf({{"x", "../x.onnx", "http://h/x", std::string(64, 'b')}}));
  EXPECT_FALSE(ReadCatalogFile(p.string()).ok());
  fs::remove(p);
  auto missing = ReadCatalogFile(p.string());
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find(p.string()), std::string::npos);
  EXPECT_FALSE(ReadCatalogFile(tmp.path()).ok());  // a folder
}

TEST_F(Downloads, FetchesMissingFilesVerifiesAndSkipsPresentOnes) {
  // a is 3 MiB + 10 bytes catalogued as 3 MB, so progress in whole MiB ends equal to sizeMB; b's
  // path needs a subfolder the download must create.
  std::string a(3 * 1048576 + 10, 'a'), b = "nested model", c = "already here";
  server_.Serve("a.onnx", a);
  server_.Serve("model.onnx", b);
  server_.Serve("c.txt", c);
  // The present file's digest is written in upper case: it still counts.
  WriteText(dir_ / "c.txt", c);
  SetCatalog(CatalogOf({
      {"a", "a.onnx", server_.Base() + "/files/a.onnx", Sha(a), 3},
      {"b", "seg-3-0/model.onnx", server_.Base() + "/files/model.onnx", Sha(b), 0},
      {"c", "c.txt", server_.Base() + "/files/c.txt", Upper(Sha(c)), 0},
  }));

  // Before the run a has no progress, while c already counts as present because its copy matches
  // the upper-case digest.
  auto before = ListById();
  EXPECT_FALSE(before["a"].have);
  EXPECT_EQ(before["a"].loadedMB, 0);
  EXPECT_TRUE(before["c"].have);

  Run();
  EXPECT_EQ(ReadText(dir_ / "a.onnx"), a);
  EXPECT_EQ(ReadText(dir_ / "seg-3-0/model.onnx"), b);
  // c is never requested because the copy in place verifies, and Files shows no leftover partial
  // files next to the models.
  EXPECT_EQ(server_.Hits("/files/c.txt"), 0);
  EXPECT_EQ(Files(), (std::vector<std::string>{"a.onnx", "c.txt", "seg-3-0/model.onnx"}));
  struct stat st;
  ASSERT_EQ(stat((dir_ / "seg-3-0").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  auto after = ListById();
  for (auto& [id, p] : after) {
    EXPECT_TRUE(p.have) << id;
    EXPECT_EQ(p.loadedMB, p.sizeMB) << id;
    EXPECT_EQ(p.error, "") << id;
  }

  // A second run fetches nothing.
  Run();
  // The second run verifies all three copies in place, so a was requested once in all.
  EXPECT_EQ(server_.Hits("/files/a.onnx"), 1);
}

// A 404 sends only that entry to mirror base + models/ + file; b's primary keeps being used.
TEST_F(Downloads, Primary404FallsBackToTheMirrorForThatEntryOnly) {
  std::string a = "first", b = "second";
  server_.Serve("a.onnx", a);
  server_.Serve("b.onnx", b);
  server_.Serve("models/a.onnx", a);
  server_.Serve("models/b.onnx", b);
  SetMirror(server_.Base() + "/files/");  // a trailing slash is fine
  SetCatalog(CatalogOf({
      {"a", "a.onnx", server_.Base() + "/gone/a.onnx", Sha(a)},
      {"b", "b.onnx", server_.Base() + "/files/b.onnx", Sha(b)},
  }));
  Run();
  EXPECT_EQ(server_.Hits("/gone/a.onnx"), 1);
  EXPECT_EQ(server_.Hits("/files/models/a.onnx"), 1);
  EXPECT_EQ(server_.Hits("/files/b.onnx"), 1);  // primary still used for b
  EXPECT_EQ(server_.Hits("/files/models/b.onnx"), 0);
  EXPECT_EQ(ReadText(dir_ / "a.onnx"), a);
  EXPECT_EQ(ReadText(dir_ / "b.onnx"), b);
}

// Each of three primary failures for b (refused, no headers, HTTP 500) moves the rest of the run
// to the mirror: a, before b, came from its primary, and c comes only from models/c.onnx.
TEST_F(Downloads, RefusedPrimaryMakesTheRestOfTheRunUseTheMirror) {
  std::string a = "first", b = "second", c = "third";
  for (auto& [n, body] : std::map<std::string, std::string>{{"a", a}, {"b", b}, {"c", c}}) {
    server_.Serve(n + ".onnx", body);
    server_.Serve("models/" + n + ".onnx", body);
  }
  SetMirror(server_.Base() + "/files");
  SilentListener silent;
  struct Case {
    const char* what;
    std::string url;
  } cases[] = {
      {"connection refused", fmt::format("http://127.0.0.1:{}/b.onnx", ClosedPort())},
      {"no response headers", fmt::format("http://127.0.0.1:{}/b.onnx", silent.port())},
      {"server error", server_.Base() + "/broken/b.onnx"},
  };
  // The server lives across rounds, so hit counts add up and each is compared with the round
  // number.
  int round = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    // Clearing the folder makes every round download all three files again.
    fs::remove_all(dir_);
    SetCatalog(CatalogOf({
        {"a", "a.onnx", server_.Base() + "/files/a.onnx", Sha(a)},  // primary works
        {"b", "b.onnx", tc.url, Sha(b)},                            // refuses
        {"c", "c.onnx", server_.Base() + "/files/c.onnx", Sha(c)},  // would work
    }));
    Run();
    ++round;
    EXPECT_EQ(server_.Hits("/files/a.onnx"), round);
    EXPECT_EQ(server_.Hits("/files/models/b.onnx"), round);
    EXPECT_EQ(server_.Hits("/files/c.onnx"), 0);
    EXPECT_EQ(server_.Hits("/files/models/c.onnx"), round);
    EXPECT_EQ(Files(), (std::vector<std::string>{"a.onnx", "b.onnx", "c.onnx"}));
  }
}

// Every digest expects good. bad is wrong at both locations, and n is gone at the primary and
// missing from the mirror, so both fail while ok still comes from its primary.
TEST_F(Downloads, FailuresLeaveNoPartFileAndNoBrokenModel) {
  std::string good = "the real model";
  server_.Serve("bad.onnx", "tampered bytes");
  server_.Serve("models/bad.onnx", "tampered bytes");
  server_.Serve("ok.onnx", good);
  SetMirror(server_.Base() + "/files");
  // A damaged file already in place is fetched again, and stays damaged
  // rather than half-replaced when the source is wrong too.
  WriteText(dir_ / "bad.onnx", "damaged");
  SetCatalog(CatalogOf({
      {"bad", "bad.onnx", server_.Base() + "/files/bad.onnx", Sha(good)},
      {"nomirror", "n.onnx", server_.Base() + "/gone/n.onnx", Sha(good)},
      {"ok", "ok.onnx", server_.Base() + "/files/ok.onnx", Sha(good)},
  }));
  Run();
  EXPECT_EQ(server_.Hits("/files/bad.onnx"), 1);         // digest mismatch...
  EXPECT_EQ(server_.Hits("/files/models/bad.onnx"), 1);  // ...then the mirror
  EXPECT_EQ(server_.Hits("/files/ok.onnx"), 1);          // a bad digest is no refusal
  // The damaged copy is kept rather than overwritten, and no partial file is left beside it.
  EXPECT_EQ(ReadText(dir_ / "bad.onnx"), "damaged");
  EXPECT_EQ(Files(), (std::vector<std::string>{"bad.onnx", "ok.onnx"}));
  auto list = ListById();
  EXPECT_EQ(list["bad"].error, "не удалось скачать");
  EXPECT_EQ(list["nomirror"].error, "не удалось скачать");
  EXPECT_FALSE(list["bad"].have);
  EXPECT_EQ(list["ok"].error, "");
  EXPECT_TRUE(list["ok"].have);

  // Without a mirror base the mirror attempt fails at once.
  SetMirror("");
  // The mirror now holds the right bytes, yet with no base set no request reaches it and the count
  // stays at 1.
  server_.Serve("models/bad.onnx", good);
  Run();
  EXPECT_EQ(server_.Hits("/files/models/bad.onnx"), 1);
  EXPECT_EQ(ListById()["bad"].error, "не удалось скачать");
}

// A source sending far more than the catalog's size is cut off: the copy
// is bad, as with a wrong digest, and the source stays in use.
TEST_F(Downloads, BodyFarBeyondTheCatalogSizeIsCutOff) {
  std::string good = "the real model";
  std::string endless(3 * 1048576, 'x');  // size_mb 1 allows 1.1 MiB over 1 MiB of rounding
  server_.Serve("big.onnx", endless);
  server_.Serve("models/big.onnx", good);
  server_.Serve("next.onnx", good);
  server_.Serve("both.onnx", endless);
  server_.Serve("models/both.onnx", endless);
  SetMirror(server_.Base() + "/files");
  // big is cut off at its primary and then comes from the mirror. both is cut off at both
  // locations even though its digest matches the full body, which makes three cut-off lines in the
  // log.
  SetCatalog(CatalogOf({
      {"big", "big.onnx", server_.Base() + "/files/big.onnx", Sha(good)},
      {"next", "next.onnx", server_.Base() + "/files/next.onnx", Sha(good)},
      {"both", "both.onnx", server_.Base() + "/files/both.onnx", Sha(endless)},
  }));
  // Captures log lines during the run so the ErrTooLarge message can be counted.
  base::testing::LogLines log;
  Run();
  auto list = ListById();
  EXPECT_TRUE(list["big"].have);    // from the mirror
  EXPECT_TRUE(list["next"].have);   // the primary is still used
  EXPECT_EQ(server_.Hits("/files/next.onnx"), 1);
  EXPECT_FALSE(list["both"].have);  // even with the digest of what was sent
  EXPECT_EQ(list["both"].error, "не удалось скачать");
  EXPECT_EQ(Files(), (std::vector<std::string>{"big.onnx", "next.onnx"}));
  int cut = 0;
  for (const auto& l : log.get()) cut += l.find("файл больше, чем ожидалось") != std::string::npos;
  EXPECT_EQ(cut, 3) << ::testing::PrintToString(log.get());
}

// Each case sets a mirror and one entry. It then checks that the detail holds the given parts in
// order, and that the cause and its text describe the first location's answer.
TEST_F(Downloads, DetailSaysWhatEachLocationAnswered) {
  std::string good = "the real model";
  server_.Serve("bad.onnx", "tampered bytes");
  int closed = ClosedPort();
  struct Case {
    const char* what;
    std::string url, mirror;
    std::vector<std::string> want;  // parts of the detail, in order
    std::string cause, causeText;   // what the user is told: the first location's answer
  } cases[] = {
      {"both 404", server_.Base() + "/gone/a.onnx", server_.Base() + "/gone", {"http 404; зеркало: http 404"},
       "http", "на сервере нет такого файла (HTTP 404)"},
      {"bad digest, no mirror", server_.Base() + "/files/bad.onnx", "", {"sha256 не совпал; зеркало: не задано"},
       "digest", "скачанный файл не совпал с каталогом (sha256)"},
      {"server error, mirror refused", server_.Base() + "/broken/a.onnx", fmt::format("http://127.0.0.1:{}", closed),
       {"http 500; зеркало: ", fmt::format("127.0.0.1 port {}", closed)}, "http", "сервер ответил ошибкой HTTP 500"},
      {"refused", fmt::format("http://127.0.0.1:{}/a.onnx", closed), "", {fmt::format("port {}", closed)},
       "refused", "сервер не принял соединение или недоступен"},
      // A name that never resolves, with or without a network.
      {"unknown host", "http://models.invalid/a.onnx", "", {"models.invalid"}, "offline",
       "нет сети или адрес сервера не найден"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    SetMirror(tc.mirror);
    SetCatalog(CatalogOf({{"a", "a.onnx", tc.url, Sha(good)}}));
    Run();
    auto p = ListById()["a"];
    EXPECT_EQ(p.error, "не удалось скачать");
    EXPECT_EQ(p.file, "a.onnx");
    // Each part is searched for from where the last one was found, so order matters, and a missing
    // part also fails every part after it.
    size_t at = 0;
    for (const std::string& part : tc.want) {
      at = p.detail.find(part, at);
      EXPECT_NE(at, std::string::npos) << p.detail << " lacks " << part;
    }
    EXPECT_EQ(p.cause, tc.cause);
    EXPECT_EQ(p.causeText, tc.causeText);
  }

  // After a refusal the later entries name it as the reason their primary
  // location was skipped.
  SetMirror("");
  // a's refusal makes b skip its primary, and with no mirror b fails too. Its detail starts with
  // the skip reason, names the refused port and carries the cause refused.
  SetCatalog(CatalogOf({
      {"a", "a.onnx", fmt::format("http://127.0.0.1:{}/a.onnx", closed), Sha(good)},
      {"b", "sub/b.onnx", server_.Base() + "/files/b.onnx", Sha(good)},
  }));
  Run();
  auto list = ListById();
  EXPECT_EQ(list["b"].file, "sub/b.onnx");
  EXPECT_EQ(list["b"].detail.rfind("основной адрес пропущен после отказа: ", 0), 0u) << list["b"].detail;
  EXPECT_EQ(list["b"].cause, "refused");
  EXPECT_NE(list["b"].detail.find(fmt::format("port {}", closed)), std::string::npos) << list["b"].detail;
  EXPECT_EQ(server_.Hits("/files/b.onnx"), 0);

  // Files put in place by hand: a wrong one is named as such, the right one
  // is present and no failure of the run is shown for it any more.
  WriteText(dir_ / "sub/b.onnx", "not it");
  auto wrong = ListById()["b"];
  // The verdict on the file in place is appended after the run's detail and a two-character
  // separator, so it starts at the old detail's length + 2.
  EXPECT_EQ(wrong.detail.find("файл есть, но sha256 не совпал"), list["b"].detail.size() + 2);
  // The wrong file is what the user is told, over the run's refusal.
  EXPECT_EQ(wrong.cause, "digest");
  EXPECT_EQ(wrong.causeText, "файл в папке есть, но sha256 не совпал: не тот файл или ещё не докопирован");
  // A correct file put in by hand clears all of a's failure fields.
  WriteText(dir_ / "a.onnx", good);
  auto a = ListById()["a"];
  EXPECT_TRUE(a.have);
  EXPECT_EQ(a.error, "");
  EXPECT_EQ(a.detail, "");
  EXPECT_EQ(a.cause, "");
  EXPECT_EQ(a.causeText, "");
}

// Raw CURLcode numbers, with libcurl's meanings beside them; a TLS handshake failure falls into
// other.
TEST(Causes, CurlCodesAndTheirWords) {
  struct Case {
    int code;
    Cause cause;
    std::string_view key;
  } cases[] = {
      {6, Cause::kOffline, "offline"},   // could not resolve host
      {5, Cause::kOffline, "offline"},   // could not resolve proxy
      {7, Cause::kRefused, "refused"},   // could not connect
      {28, Cause::kTimeout, "timeout"},  // operation timed out
      {35, Cause::kOther, "other"},      // TLS handshake failed
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.code);
    EXPECT_EQ(CauseOfCurlCode(tc.code), tc.cause);
    EXPECT_EQ(CauseKey(tc.cause), tc.key);
    EXPECT_FALSE(CauseText(tc.cause, 0).empty());
  }
  EXPECT_EQ(CauseText(Cause::kHttp, 503), "сервер ответил ошибкой HTTP 503");
  EXPECT_EQ(CauseText(Cause::kNoSpace, 0), "на диске не осталось места");
  EXPECT_EQ(CauseKey(Cause::kNoSpace), "no_space");
  EXPECT_EQ(CauseKey(Cause::kNone), "");
}

// 3 MiB + 5 of a 4 MiB body arrive, then silence. With idle at 1.5 s, progress of 3 whole MiB can
// be seen before the run fails, and no partial file remains.
TEST_F(Downloads, StalledBodyShowsProgressThenFailsOnIdle) {
  std::string body(4 * 1048576, 'x');
  server_.Serve("big.onnx", body);
  server_.StallAfter(3 * 1048576 + 5);
  SetMirror("");
  SetCatalog(CatalogOf({{"big", "big.onnx", server_.Base() + "/stall/big.onnx", Sha(body), 4}}));
  FetchLimits limits;
  limits.idle = 1500ms;
  testing::SetLimits(limits);
  ASSERT_FALSE(StartDownload());
  // A start while a run is going returns ErrBusy.
  EXPECT_TRUE(Is(StartDownload(), ErrBusy));
  // Progress is whole MiB received so far.
  int64_t seen = -1;
  // Polls List every 10 ms for up to 20 s until loadedMB reaches 3.
  for (auto until = std::chrono::steady_clock::now() + 20s; seen != 3 && std::chrono::steady_clock::now() < until;) {
    auto list = List();
    ASSERT_TRUE(list.ok());
    seen = (*list)[0].loadedMB;
    if (seen != 3) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(seen, 3);
  ASSERT_TRUE(testing::WaitIdle(30s));
  auto p = ListById()["big"];
  EXPECT_FALSE(p.have);
  EXPECT_EQ(p.error, "не удалось скачать");
  EXPECT_TRUE(Files().empty());

  // The next run starts from zero.
  server_.StallAfter(0);
  // Read right after the start: the new run shows 0 before any byte arrives, and TearDown waits
  // for it to end.
  ASSERT_FALSE(StartDownload());
  EXPECT_EQ(ListById()["big"].loadedMB, 0);
}

// With no folder set, a run makes no request and marks no error on the entry. With a catalog that
// does not parse, List fails and the run does not create the folder.
TEST_F(Downloads, NoFolderOrBadCatalogEndsTheRunSilently) {
  server_.Serve("a.onnx", "a");
  SetCatalog(CatalogOf({{"a", "a.onnx", server_.Base() + "/files/a.onnx", Sha("a")}}));
  SetDir("");
  Run();
  EXPECT_EQ(server_.Hits("/files/a.onnx"), 0);
  auto list = List();
  ASSERT_TRUE(list.ok());
  EXPECT_FALSE((*list)[0].have);
  EXPECT_EQ((*list)[0].error, "");

  SetCatalog("{");
  EXPECT_FALSE(List().ok());
  SetDir(dir_.string());
  Run();
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(Downloads, PublicLineJson) {
  base::JsonWriter w;
  WritePublic(w, Public{"silero", "Silero <vad>", 1, false, 0, "не удалось скачать", "sub/silero_vad.onnx",
                        "http 404; зеркало: не задано", "http", "на сервере нет такого файла (HTTP 404)"});
  EXPECT_EQ(*w.Finish(),
            R"({"id":"silero","name":"Silero \u003cvad\u003e","size_mb":1,"have":false,"loaded_mb":0,)"
            R"("error":"не удалось скачать","file":"sub/silero_vad.onnx","detail":"http 404; зеркало: не задано",)"
            R"x("cause":"http","cause_text":"на сервере нет такого файла (HTTP 404)"})x");
}

TEST(VerdictCache, AChangedFileIsJudgedAgain) {
  base::testing::TempDir tmp("verdict");
  fs::path p = tmp / "model";
  // Equal sizes, so only the content tells the two versions apart and each rewrite must be judged
  // by its bytes.
  std::string good = "model bytes", bad = "MODEL BYTES";  // same size
  VerdictCache cache;
  WriteText(p, good);
  EXPECT_TRUE(cache.FileOK(p, Sha(good)));
  WriteText(p, bad);
  EXPECT_FALSE(cache.FileOK(p, Sha(good)));
  WriteText(p, good);
  EXPECT_TRUE(cache.FileOK(p, Upper(Sha(good))));
  // Once settled the verdict is remembered; a later change still shows.
  std::this_thread::sleep_for(1100ms);
  EXPECT_TRUE(cache.FileOK(p, Sha(good)));
  EXPECT_TRUE(cache.FileOK(p, Sha(good)));
  WriteText(p, bad);
  EXPECT_FALSE(cache.FileOK(p, Sha(good)));
  // A removed file is not OK, even after a cached good verdict.
  fs::remove(p);
  EXPECT_FALSE(cache.FileOK(p, Sha(good)));
}

}  // namespace
}  // namespace models

// Recordings made elsewhere, sent to the real program the three ways a user
// sends them: the HTTP route (with a length or in chunks) and the command
// line; each becomes a meeting the automatic job transcribes, or is refused
// with nothing left behind.
#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "app/cli_import.h"
#include "app/test/program.h"
#include "app/test/raw_client.h"
#include "asr/test/test_audio.h"
#include "base/testing/files.h"
#include "base/testing/poll.h"
#include "base/timefmt.h"
#include "media/testing/make_media.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using app::testing::freePort;
using app::testing::Program;
using app::testing::ProgramTest;
using media::testing::Ffmpeg;
using media::testing::Tones;

// A WAV track's length in seconds, from its header.
double TrackSeconds(const fs::path& wav) {
  std::string b = base::testing::ReadText(wav);
  if (b.size() < 76) return -1;
  uint64_t data = 0;
  std::memcpy(&data, b.data() + 28, 8);
  const int bits = uint8_t(b[66]) | uint8_t(b[67]) << 8;
  return double(data) / (bits / 8) / 16000.0;
}

class ImportTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    // A refusal before the whole body is sent closes the connection.
    ::signal(SIGPIPE, SIG_IGN);
    fs::create_directories(root_ / "data");
    fs::create_directory_symlink(asr::testing::ModelsDir(), root_ / "data" / "models");
    fs::create_directories(root_ / "media");
    port_ = freePort();
    // The lowest priority gets no processor on a test machine busy by
    // design: the decoding runs at the usual one here.
    writeConfig("ports.server = " + std::to_string(port_) + "\nrecords.dir = " + records().string() +
                "\nimport.max_mb = 4\nprocessing.live_lowest = off\n");
  }
  fs::path records() const { return root_ / "records"; }
  fs::path media(const std::string& name) const { return root_ / "media" / name; }

  std::unique_ptr<Program> start() {
    // In a session of its own, as a desktop starts it: the automatic job's
    // idle class then competes only with the program's own threads.
    auto p = std::make_unique<Program>(home(), cwd(), std::vector<std::string>{"RECH_DATA_DIR=" + (root_ / "data").string()},
                                       std::vector<std::string>{"setsid", std::string(RECH_BINARY_DIR) + "/bin/rechevik"});
    EXPECT_TRUE(p->WaitForLog("откройте в браузере")) << p->Log();
    return p;
  }
  std::unique_ptr<httplib::Client> client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
    c->set_read_timeout(120, 0);
    return c;
  }
  // Whatever the records root holds, hidden work folders included.
  std::vector<std::string> rootEntries() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(records(), ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  httplib::Result send(const fs::path& file, const std::string& query, bool chunked = false) {
    const std::string bytes = base::testing::ReadText(file);
    const std::string path =
        "/api/import?filename=" + app::QueryEscape(file.filename().string()) + query;
    if (!chunked) return client()->Post(path, bytes, "application/octet-stream");
    return client()->Post(
        path,
        [bytes](size_t offset, httplib::DataSink& sink) {
          if (offset >= bytes.size()) {
            sink.done();
            return true;
          }
          return sink.write(bytes.data() + offset, std::min<size_t>(bytes.size() - offset, 3000));
        },
        "application/octet-stream");
  }
  // Waits until the automatic job has written the meeting's transcript.
  bool transcribed(const std::string& meeting) {
    return base::testing::Eventually([&] { return fs::exists(records() / meeting / "transcript.md"); }, 180s);
  }

  int port_ = 0;
};

TEST_F(ImportTest, FilesOfEveryKindBecomeTranscribedMeetings) {
  struct Case {
    std::string file;
    std::vector<std::string> args;
    std::string query;
    bool chunked;
    double seconds;
    bool split;
  };
  const std::vector<Case> cases = {
      {"Созвон с клиентом.m4a", {"-f", "lavfi", "-i", Tones(4, 2), "-c:a", "aac"}, "&layout=split", false, 4, true},
      {"диктофон.mp3", {"-f", "lavfi", "-i", Tones(3, 1), "-c:a", "libmp3lame"}, "", true, 3, false},
      {"talk.ogg", {"-f", "lavfi", "-i", Tones(3, 1), "-c:a", "libopus"}, "", false, 3, false},
      {"notes.flac", {"-f", "lavfi", "-i", Tones(2.5, 1)}, "", true, 2.5, false},
      {"screen.mp4",
       {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=3", "-f", "lavfi", "-i", Tones(3, 1), "-c:v",
        "mpeg4", "-c:a", "aac", "-shortest"},
       "", false, 3, false},
  };
  auto p = start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<std::string> args = c.args;
    args.push_back(media(c.file).string());
    ASSERT_TRUE(Ffmpeg(args));
    auto r = send(media(c.file), c.query + "&modified=1700000000000", c.chunked);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 202) << r->body;
    const std::string meeting = nlohmann::json::parse(r->body)["meeting"];
    // Named from the file's time (no creation tag here: the modification
    // time the sender gave), in local time.
    EXPECT_EQ(meeting.substr(0, 16), base::FormatLocal(base::SysTime(std::chrono::seconds(1700000000)), "%Y-%m-%d_%H-%M"));
    ASSERT_TRUE(transcribed(meeting)) << p->Log();
    const fs::path dir = records() / meeting;
    EXPECT_NEAR(TrackSeconds(dir / "them.wav"), c.seconds, 0.3);
    EXPECT_EQ(fs::exists(dir / "me.wav"), c.split);
    if (c.split) EXPECT_NEAR(TrackSeconds(dir / "me.wav"), c.seconds, 0.3);
    auto list = client()->Get("/api/meetings");
    ASSERT_TRUE(list);
    bool listed = false;
    for (const auto& m : nlohmann::json::parse(list->body)) {
      if (m["name"] == meeting) {
        listed = true;
        EXPECT_EQ(m["human_name"], fs::path(c.file).stem().string());
      }
    }
    EXPECT_TRUE(listed) << list->body;
  }
  // Nothing of the uploads is left beside the meetings.
  for (const std::string& e : rootEntries()) EXPECT_NE(e[0], '.') << e;
}

TEST_F(ImportTest, RefusalsNameTheFileAndLeaveNothing) {
  std::mt19937 rng(11);
  std::string noise(300000, '\0');
  for (char& ch : noise) ch = char(rng());
  base::testing::WriteText(media("noise.mp3"), noise);
  base::testing::WriteText(media("readme.txt"), "просто текст\n");
  base::testing::WriteText(media("empty.m4a"), "");
  ASSERT_TRUE(Ffmpeg({"-f", "lavfi", "-i", Tones(1, 1), "-c:a", "aac", media("mono.m4a").string()}));
  const struct {
    std::string file, query;
    bool chunked;
    int status;
    std::string cause;
  } cases[] = {
      {"noise.mp3", "", false, 415, "формат не распознан"},
      {"readme.txt", "", true, 415, "формат не распознан"},
      {"empty.m4a", "", false, 400, "файл пустой"},
      {"mono.m4a", "&layout=split", false, 400, "стереофайла"},
      {"mono.m4a", "&layout=diagonal", false, 400, "неизвестная раскладка"},
  };
  auto p = start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + c.query + (c.chunked ? " chunked" : ""));
    auto r = send(media(c.file), c.query, c.chunked);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body.rfind("«" + c.file + "»: ", 0), 0u) << r->body;
    EXPECT_NE(r->body.find(c.cause), std::string::npos) << r->body;
    EXPECT_TRUE(rootEntries().empty()) << ::testing::PrintToString(rootEntries());
  }
  // Over the 4 MiB limit of this configuration: a declared length is
  // refused before a byte of the body is sent, a chunked body once it
  // passes the limit. (A raw client reads the answer while it still sends.)
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "declared");
    app::testing::Raw raw(port_);
    std::string head = "POST /api/import?filename=huge.wav HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    head += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: 5242880\r\n\r\n";
    ASSERT_TRUE(raw.Send(head));
    std::thread sender;
    if (chunked) {
      sender = std::thread([&raw] {
        const std::string chunk = "100000\r\n" + std::string(1 << 20, '\0') + "\r\n";
        for (int i = 0; i < 6 && raw.Send(chunk); ++i) {
        }
      });
    }
    std::string answer = raw.ReadUntil("МиБ (import.max_mb)", 60s);
    raw.Shutdown();
    if (sender.joinable()) sender.join();
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\n\r\n«huge.wav»: файл больше предела импорта 4 МиБ"), std::string::npos) << answer;
    EXPECT_TRUE(rootEntries().empty()) << ::testing::PrintToString(rootEntries());
  }
  // The program is still there and answers.
  auto v = client()->Get("/api/version");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->status, 200);
}

TEST_F(ImportTest, TruncatedFileKeepsWhatDecodesAndSaysSo) {
  ASSERT_TRUE(Ffmpeg({"-f", "lavfi", "-i", Tones(8, 1), "-c:a", "aac", "-movflags", "+faststart",
                      media("cut.m4a").string()}));
  fs::resize_file(media("cut.m4a"), fs::file_size(media("cut.m4a")) / 2);
  auto p = start();
  auto r = send(media("cut.m4a"), "");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 202) << r->body;
  const std::string meeting = nlohmann::json::parse(r->body)["meeting"];
  ASSERT_TRUE(transcribed(meeting)) << p->Log();
  auto m = nlohmann::json::parse(base::testing::ReadText(records() / meeting / "manifest.json"));
  ASSERT_TRUE(m["tracks"][0]["error"].is_string()) << m.dump();
  EXPECT_NE(m["tracks"][0]["error"].get<std::string>().find("обрывается"), std::string::npos);
  EXPECT_LT(m["duration_seconds"].get<double>(), 6.0);
}

// A name with path separators and control characters reaches neither a
// folder nor the manifest as it was.
TEST_F(ImportTest, FileNamesAreCleaned) {
  ASSERT_TRUE(Ffmpeg({"-f", "lavfi", "-i", Tones(1, 1), media("x.flac").string()}));
  auto p = start();
  const std::string bytes = base::testing::ReadText(media("x.flac"));
  auto r = client()->Post("/api/import?filename=" + app::QueryEscape("../../etc/план\nвстречи\x01.flac"),
                          bytes, "application/octet-stream");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 202) << r->body;
  const std::string meeting = nlohmann::json::parse(r->body)["meeting"];
  ASSERT_TRUE(transcribed(meeting)) << p->Log();
  auto m = nlohmann::json::parse(base::testing::ReadText(records() / meeting / "manifest.json"));
  EXPECT_EQ(m["human_name"], "план встречи");
  EXPECT_EQ(rootEntries(), std::vector<std::string>{meeting});
  EXPECT_FALSE(fs::exists(root_ / "etc"));
}

// Cancelling while the file decodes removes everything of it.
TEST_F(ImportTest, CancelDuringDecodingLeavesNothing) {
  // Long enough that decoding is still under way when the cancel comes.
  ASSERT_TRUE(Ffmpeg({"-f", "lavfi", "-i", "anoisesrc=d=1500:c=pink:r=8000:a=0.1", "-c:a", "libopus", "-b:a",
                      "12k", media("long.ogg").string()}));
  auto p = start();
  auto r = send(media("long.ogg"), "");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 202) << r->body;
  const std::string meeting = nlohmann::json::parse(r->body)["meeting"];
  auto cancelled = client()->Post("/api/import/" + meeting + "/cancel", "", "application/json");
  ASSERT_TRUE(cancelled);
  ASSERT_EQ(cancelled->status, 204) << cancelled->body;
  EXPECT_TRUE(base::testing::Eventually([&] { return rootEntries().empty(); }, 60s))
      << ::testing::PrintToString(rootEntries());
  // Once ended, there is nothing to cancel.
  auto again = client()->Post("/api/import/" + meeting + "/cancel", "", "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409);
  auto list = client()->Get("/api/meetings");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->body, "[]\n");
}

// The command line hands the file to the running program, or says that it
// is not running and how to start it.
TEST_F(ImportTest, CommandLine) {
  ASSERT_TRUE(Ffmpeg({"-f", "lavfi", "-i", Tones(2, 2), "-c:a", "aac", media("call.m4a").string()}));
  const std::string bin = std::string(RECH_BINARY_DIR) + "/bin/rechevik";
  {
    Program none(home(), cwd(), {}, {bin, "import", media("call.m4a").string()});
    EXPECT_EQ(none.Wait(), 3) << none.Log();
    EXPECT_NE(none.Log().find("rechevik не запущен"), std::string::npos) << none.Log();
    EXPECT_NE(none.Log().find("Запустите его"), std::string::npos) << none.Log();
  }
  auto p = start();
  Program cli(home(), cwd(), {}, {bin, "import", media("call.m4a").string(), "--split"}, true);
  cli.CloseInput();
  EXPECT_EQ(cli.Wait(), 0) << cli.Log();
  std::vector<std::string> entries = rootEntries();
  ASSERT_TRUE(base::testing::Eventually([&] { return (entries = rootEntries()).size() == 1 && entries[0][0] != '.'; },
                                        120s))
      << cli.Log() << p->Log();
  EXPECT_NE(cli.Log().find("встреча " + entries[0]), std::string::npos) << cli.Log();
  ASSERT_TRUE(transcribed(entries[0])) << p->Log();
  EXPECT_NEAR(TrackSeconds(records() / entries[0] / "me.wav"), 2, 0.3);
  EXPECT_NEAR(TrackSeconds(records() / entries[0] / "them.wav"), 2, 0.3);

  Program refused(home(), cwd(), {}, {bin, "import", media("call.m4a").string() + ".missing"});
  EXPECT_EQ(refused.Wait(), 1) << refused.Log();
}

}  // namespace

/*
 * Drives the handler over real HTTP on a loopback port. Each test builds a handler with New from
 * fakes or from nulls, wraps it in LiveServer, and checks statuses, bodies and headers exactly.
 * The fixture lays out a records root with one meeting and symlinks leading to an outside folder
 * and /etc/passwd, so the path tests can show nothing beyond the root is read or changed. Tests
 * that swap the global ShutdownFn or RestartFn put the old one back afterwards.
 */
#include "handler/handler.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>

#include "base/testing/files.h"
#include "config/stored.h"
#include "dictation/key_feed.h"
#include "handler/record_adapter.h"
#include "handler/request.h"
#include "handler/test/fakes.h"
#include "models/download.h"

namespace handler {
namespace {

using base::testing::ReadText;
using base::testing::WriteText;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeProcessor;
using testing::FakeRecorder;
using testing::LiveServer;

struct Reply {
  int status = 0;
  std::string body;
  httplib::Headers headers;
  // Returns the value of one matching header, or "" when the header is absent.
  std::string Header(const char* k) const {
    auto it = headers.find(k);
    return it == headers.end() ? "" : it->second;
  }
};

// Builds the request by hand so the method and path go out as given. Content-Type is set only for
// a non-empty body, so an empty POST carries none.
Reply Do(const LiveServer& s, const std::string& method, const std::string& path, const std::string& body = "",
         httplib::Headers headers = {}) {
  auto c = s.Client();
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.body = body;
  req.headers = std::move(headers);
  if (!body.empty()) req.set_header("Content-Type", "application/json");
  auto res = c.send(req);
  // A failed connection becomes status -1 with the library's error text, which never matches an
  // expected status.
  if (!res) return Reply{-1, httplib::to_string(res.error()), {}};
  return Reply{res->status, res->body, res->headers};
}

// A folder name in the date_time form; the meetings list turns it into the date
// "2024-05-17T14:30".
constexpr char kMeeting[] = "2024-05-17_14-30";
// Every JSON reply ends with a line feed.
const std::string kOK = "{\"ok\":true}\n";

// A records root with one meeting, and a folder beside it that nothing may
// reach: links inside the root point at it.
class HandlerTest : public ::testing::Test {
 protected:
  // Five links cross the root: leak.txt and attachments/leak.png point at the outside secret,
  // attachments/dir at the outside folder, a whole meeting folder at outside/meeting, and passwd
  // at /etc/passwd.
  HandlerTest() {
    top_ = tmp_.path();
    root_ = top_ / "records";
    outside_ = top_ / "outside";
    fs::path m = root_ / kMeeting;
    WriteText(m / "transcript.md", "# transcript");
    WriteText(m / "me.wav", "RIFF me");
    WriteText(m / "attachments/Shot.PNG", "png bytes");
    WriteText(m / "attachments/a.txt", "text");
    WriteText(m / "attachments/Слайд \"1\".txt", "slide");
    WriteText(m / "out/them.diar.json", "[]");
    WriteText(outside_ / "secret.txt", "SECRET");
    WriteText(outside_ / "meeting/transcript.md", "SECRET");
    fs::create_symlink(outside_ / "secret.txt", m / "leak.txt");
    fs::create_symlink(outside_ / "secret.txt", m / "attachments/leak.png");
    fs::create_symlink(outside_, m / "attachments/dir");
    fs::create_symlink(outside_ / "meeting", root_ / "2024-05-18_10-00");
    fs::create_symlink("/etc/passwd", m / "passwd");
    journal_ = std::make_shared<journal::Journal>(root_.string());
    recorder_ = std::make_shared<FakeRecorder>();
    processor_ = std::make_shared<FakeProcessor>();
  }

  // The embedded tree has no index.html here, so "/" gets the built-in page. Each flag swaps a
  // collaborator for nullptr to reach the 503 answers.
  std::shared_ptr<Handler> Make(bool withJournal = true, bool withRecorder = true, bool withProcessor = true) {
    return New(std::make_shared<platform::EmbeddedTree>(), withJournal ? journal_ : nullptr,
               withRecorder ? recorder_ : nullptr, withProcessor ? processor_ : nullptr);
  }

  // Declared first so the temporary folder exists before the constructor writes into it and
  // outlives everything below.
  base::testing::TempDir tmp_{"handler-test"};
  fs::path top_, root_, outside_;
  std::shared_ptr<journal::Journal> journal_;
  std::shared_ptr<FakeRecorder> recorder_;
  std::shared_ptr<FakeProcessor> processor_;
};

// Every refusal shares this form: the text plus a line feed, plain UTF-8 text, and nosniff.
void ExpectError(const Reply& r, int status, const std::string& text) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.body, text + "\n");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
}

// Unknown API paths, a GET route asked with PUT, and a GET of the POST-only shutdown all share the
// same plain 404.
TEST_F(HandlerTest, PageAndFallThrough) {
  LiveServer s(Make());
  Reply r = Do(s, "GET", "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<h1>я жив</h1>"), std::string::npos);
  ExpectError(Do(s, "GET", "/api/shutdown"), 404, "404 page not found");
  ExpectError(Do(s, "GET", "/api/nothing"), 404, "404 page not found");
  ExpectError(Do(s, "PUT", "/api/permissions"), 404, "404 page not found");
  // HEAD is answered by the GET route.
  EXPECT_EQ(Do(s, "HEAD", "/api/permissions").status, 200);
  // Unclean paths are sent to their clean form before any route sees them.
  r = Do(s, "GET", "/api/x/../meetings?a=1");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("Location"), "/api/meetings?a=1");
}

TEST_F(HandlerTest, RefusesForeignHostsAndCrossSiteWrites) {
  LiveServer s(Make());
  std::string port = std::to_string(s.port());
  struct Case {
    httplib::Headers headers;
    int status;
  } cases[] = {
      {{}, 200},  // a command-line client
      {{{"Host", "localhost:" + port}}, 200},
      {{{"Host", "LOCALHOST:" + port}}, 200},
      {{{"Host", "[::1]:" + port}}, 200},
      {{{"Host", "evil.example:" + port}}, 403},  // a rebound name
      {{{"Host", "127.0.0.1:1"}}, 403},
      {{{"Host", "127.0.0.1"}}, 403},
      {{{"Host", "127.0.0.1.evil:" + port}}, 403},
      {{{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://127.0.0.1:" + port}}, 200},
      {{{"Sec-Fetch-Site", "none"}}, 200},
      {{{"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Sec-Fetch-Site", "same-site"}, {"Origin", "http://127.0.0.1:" + port}}, 403},
      {{{"Origin", "http://127.0.0.1:1"}}, 403},
      {{{"Origin", "http://localhost:" + port}}, 403},  // not byte for byte
      {{{"Origin", "null"}}, 403},
      {{{"Origin", "http://user@127.0.0.1:" + port + "/x"}}, 200},
  };
  for (const auto& tc : cases) {
    std::string shown;
    for (auto& [k, v] : tc.headers) shown += k + "=" + v + " ";
    SCOPED_TRACE(shown);
    // Every case posts a valid body to a write route, so the status depends only on the headers.
    Reply r = Do(s, "POST", "/api/permissions/request", R"({"id":"mic"})", tc.headers);
    EXPECT_EQ(r.status, tc.status) << r.body;
    if (tc.status == 403) {
      ExpectError(r, 403, "чужой источник запроса");
    } else {
      EXPECT_EQ(r.body, kOK);
    }
  }
  // Reading routes skip the same-origin rule but not the host check.
  EXPECT_EQ(Do(s, "GET", "/api/meetings", "", {{"Sec-Fetch-Site", "cross-site"}}).status, 200);
  // The host check covers the page too, not only the API.
  EXPECT_EQ(Do(s, "GET", "/", "", {{"Host", "evil.example:" + port}}).status, 403);
}

TEST_F(HandlerTest, JsonBodiesPermissionsAndLimits) {
  LiveServer s(Make());
  Reply r = Do(s, "GET", "/api/permissions");
  EXPECT_EQ(r.body,
            "{\"platform\":\"debian\",\"mic\":true,\"screen\":true,\"system_audio\":true,\"accessibility\":true}\n");
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  // Ids are matched with case, so "Mic" is unknown.
  ExpectError(Do(s, "POST", "/api/permissions/request", R"({"id":"Mic"})"), 400, "неизвестный id");
  ExpectError(Do(s, "POST", "/api/permissions/request"), 400, "неверный JSON");
  ExpectError(Do(s, "POST", "/api/permissions/request", R"({"id":5})"), 400, "неверный JSON");
  ExpectError(Do(s, "POST", "/api/permissions/request", "[]"), 400, "неверный JSON");
  ExpectError(Do(s, "POST", "/api/permissions/request", "{\"id\":"), 400, "неверный JSON");
  // A missing or null id is an empty one, which no permission has.
  ExpectError(Do(s, "POST", "/api/permissions/request", R"({"ids":"mic"})"), 400, "неизвестный id");
  ExpectError(Do(s, "POST", "/api/permissions/request", "null"), 400, "неизвестный id");

  std::string json = R"({"id":"screen"})";
  // Spaces pad the body to exactly maxRequestBodyBytes while keeping it valid JSON. One byte more
  // is refused with 413.
  std::string exact = json + std::string(maxRequestBodyBytes - json.size(), ' ');
  EXPECT_EQ(Do(s, "POST", "/api/permissions/request", exact).body, kOK);
  ExpectError(Do(s, "POST", "/api/permissions/request", exact + " "), 413, "тело запроса слишком большое");
  // The connection after a refused body still serves the next request.
  EXPECT_EQ(Do(s, "GET", "/api/permissions").status, 200);
}

TEST_F(HandlerTest, MeetingsListAndModels) {
  {
    // Without a journal the list is an empty array, but every change or file read answers 503.
    LiveServer s(Make(false));
    Reply r = Do(s, "GET", "/api/meetings");
    EXPECT_EQ(r.body, "[]\n");
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    ExpectError(Do(s, "DELETE", std::string("/api/meetings/") + kMeeting), 503, "журнал не настроен");
    ExpectError(Do(s, "PATCH", std::string("/api/meetings/") + kMeeting), 503, "журнал не настроен");
    ExpectError(Do(s, "GET", "/api/meetings/x/files/a"), 503, "журнал не настроен");
    ExpectError(Do(s, "PATCH", std::string("/api/meetings/") + kMeeting + "/speakers", R"({"speakers":{}})"), 503,
                "журнал не настроен");
  }
  LiveServer s(Make());
  // Without the transcripts collaborator there are no speaker names and no search.
  ExpectError(Do(s, "GET", std::string("/api/meetings/") + kMeeting + "/speakers"), 503, "собеседники не настроены");
  ExpectError(Do(s, "PATCH", std::string("/api/meetings/") + kMeeting + "/speakers", R"({"speakers":{}})"), 503,
              "собеседники не настроены");
  ExpectError(Do(s, "GET", "/api/search?q=x"), 503, "поиск не настроен");
  Reply r = Do(s, "GET", "/api/meetings");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find("2024-05-18_10-00"), std::string::npos);  // a link is not listed
  // With no human name the folder name stands in its place, and the date comes from the folder
  // name.
  EXPECT_NE(r.body.find("\"name\":\"2024-05-17_14-30\",\"human_name\":\"2024-05-17_14-30\",\"date\":\"2024-05-17T14:30\""),
            std::string::npos)
      << r.body;
  EXPECT_EQ(r.body.back(), '\n');

  r = Do(s, "GET", "/api/models");
  EXPECT_EQ(r.status, 200);
  // rfind at position 0 is a starts-with check on the whole models reply.
  EXPECT_EQ(r.body.rfind("{\"models\":[{\"id\":\"gigaam_encoder\",\"name\":\"GigaAM encoder\",\"size_mb\":844,"
                         "\"have\":false,\"loaded_mb\":0,\"error\":\"\",\"file\":\"v3_e2e_rnnt_encoder.onnx\","
                         "\"detail\":\"\",\"cause\":\"\",\"cause_text\":\"\"},",
                         0),
            0u)
      << r.body;
  // The folder, whether a run is going and the mirror come last, after the
  // list; none is set here.
  EXPECT_NE(r.body.find("\"file\":\"sherpa-onnx-pyannote-segmentation-3-0/model.onnx\",\"detail\":\"\",\"cause\":\"\","
                        "\"cause_text\":\"\"}],\"dir\":\"\",\"running\":false,\"mirror\":\"\"}\n"),
            std::string::npos)
      << r.body;
  // Catalog text that does not parse answers 500. Each change is set back to empty before the test
  // ends.
  models::SetCatalog("{");
  ExpectError(Do(s, "GET", "/api/models"), 500, "каталог моделей не читается");
  models::SetCatalog("");
}

TEST_F(HandlerTest, ModelDownloadRefusesASecondRun) {
  // A source that accepts the connection and never answers keeps the run
  // going for as long as the test needs.
  httplib::Server silent;
  testing::ExclusivePort(silent);
  int port = silent.bind_to_any_port("127.0.0.1");
  // The source sleeps 1.5 s before failing, so the download is still running when the second
  // request arrives.
  silent.Get("/m", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(1500ms);
    res.status = 500;
  });
  std::thread t([&] { silent.listen_after_bind(); });
  models::SetDir((top_ / "models").string());
  models::SetCatalog(fmt::format(
      R"({{"models":[{{"id":"m","name":"M","file":"m.onnx","size_mb":1,"sha256":"{}","url":"http://127.0.0.1:{}/m"}}]}})",
      std::string(64, 'a'), port));
  LiveServer s(Make());
  EXPECT_EQ(Do(s, "POST", "/api/models/download").body, kOK);
  ExpectError(Do(s, "POST", "/api/models/download"), 409, "уже качается");
  // The origin refusal still comes out while a run is going.
  ExpectError(Do(s, "POST", "/api/models/download", "", {{"Sec-Fetch-Site", "cross-site"}}), 403,
              "чужой источник запроса");
  // Waits for the run to end before resetting the catalog and folder it reads.
  EXPECT_TRUE(models::testing::WaitIdle(30s));
  models::SetCatalog("");
  models::SetDir("");
  silent.stop();
  t.join();
}

TEST_F(HandlerTest, FileDownloads) {
  LiveServer s(Make());
  std::string base = std::string("/api/meetings/") + kMeeting + "/files/";
  Reply r = Do(s, "GET", base + "transcript.md");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "# transcript");
  // A transcript is always a download: application/octet-stream and attachment.
  EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
  // A transcript goes by the meeting's name: the folder's while it has no
  // human name.
  EXPECT_EQ(r.Header("Content-Disposition"),
            "attachment; filename=\"2024-05-17_14-30.md\"; "
            "filename*=UTF-8''2024-05-17_14-30.md");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  // "# transcript" is 12 bytes.
  EXPECT_EQ(r.Header("Content-Length"), "12");
  EXPECT_EQ(r.Header("Accept-Ranges"), "bytes");

  r = Do(s, "GET", base + "attachments/Shot.PNG");
  EXPECT_EQ(r.body, "png bytes");
  EXPECT_EQ(r.Header("Content-Type"), "image/png");
  // A known image type is shown inline under its own type, with the folder name prefixed to the
  // file name.
  EXPECT_EQ(r.Header("Content-Disposition"),
            "inline; filename=\"2024-05-17_14-30_Shot.PNG\"; filename*=UTF-8''2024-05-17_14-30_Shot.PNG");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");

  // Any other name: an ASCII stand-in, and the exact name (the client
  // library hands header values out percent-decoded).
  r = Do(s, "GET", base + "attachments/%D0%A1%D0%BB%D0%B0%D0%B9%D0%B4%20%221%22.txt");
  EXPECT_EQ(r.body, "slide");
  EXPECT_EQ(r.Header("Content-Disposition"),
            "attachment; filename=\"2024-05-17_14-30___________ _1_.txt\"; "
            "filename*=UTF-8''2024-05-17_14-30_Слайд \"1\".txt");

  // Through a meeting folder that is a link inside the root: the download
  // name is the resolved file's own.
  r = Do(s, "GET", base + "attachments/a.txt");
  EXPECT_EQ(r.Header("Content-Disposition"),
            "attachment; filename=\"2024-05-17_14-30_a.txt\"; filename*=UTF-8''2024-05-17_14-30_a.txt");

  // An empty file path and a meeting with no files segment are malformed (400). The out folder,
  // and a folder such as attachments, are refused paths rather than missing files.
  ExpectError(Do(s, "GET", "/api/meetings/x/files/"), 400, "неверный путь");
  ExpectError(Do(s, "GET", "/api/meetings/x"), 400, "неверный путь");
  ExpectError(Do(s, "GET", base + "out/them.diar.json"), 400, "недопустимый путь");
  ExpectError(Do(s, "GET", base + "none.md"), 404, "404 page not found");
  ExpectError(Do(s, "GET", base + "attachments"), 400, "недопустимый путь");
}

// Players seek with single byte ranges: every file route answers them with
// exactly the asked bytes.
TEST_F(HandlerTest, ByteRanges) {
  std::string track;
  // Bytes that vary along the track, so a slice taken from the wrong offset cannot match.
  for (int i = 0; i < 100000; ++i) track += static_cast<char>((i * 7919 + i / 251) & 0xff);
  WriteText(root_ / kMeeting / "them.wav", track);
  const std::string size = std::to_string(track.size());
  LiveServer s(Make());
  struct Case {
    const char* range;
    int status;
    // For 200 and 206, the expected slice; 416 cases leave these zero.
    size_t first, length;  // of the track, for 200 and 206
  } cases[] = {
      {"bytes=0-99", 206, 0, 100},
      {"bytes=40000-40099", 206, 40000, 100},
      {"bytes=99990-", 206, 99990, 10},
      {"bytes=-16", 206, 99984, 16},
      {"bytes=-200000", 206, 0, 100000},        // more than there is: all of it
      {"bytes=99999-200000", 206, 99999, 1},    // the end is clipped
      {"bytes=0-", 206, 0, 100000},
      {"bytes=100000-", 416, 0, 0},              // starts past the end
      {"bytes=123456-123457", 416, 0, 0},
      {"bytes=-0", 416, 0, 0},
      {"bytes=0-1,5-6", 200, 0, 100000},        // several: the whole file
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.range);
    Reply r = Do(s, "GET", std::string("/api/meetings/") + kMeeting + "/files/them.wav", "", {{"Range", k.range}});
    EXPECT_EQ(r.status, k.status);
    // Accept-Ranges is sent on every answer, refusals included.
    EXPECT_EQ(r.Header("Accept-Ranges"), "bytes");
    if (k.status == 416) {
      EXPECT_EQ(r.Header("Content-Range"), "bytes */" + size);
      EXPECT_EQ(r.body, "запрошенный диапазон за концом файла\n");
      continue;
    }
    EXPECT_TRUE(r.body == track.substr(k.first, k.length)) << r.body.size() << " bytes";
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(k.length));
    EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
    if (k.status == 206) {
      EXPECT_EQ(r.Header("Content-Range"),
                fmt::format("bytes {}-{}/{}", k.first, k.first + k.length - 1, size));
    } else {
      // Several ranges give the whole file with no Content-Range.
      EXPECT_EQ(r.Header("Content-Range"), "");
    }
  }

  // A part of an attachment, HEAD with a range, and an empty file.
  Reply r = Do(s, "GET", std::string("/api/meetings/") + kMeeting + "/files/attachments/Shot.PNG", "", {{"Range", "bytes=4-8"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "bytes");
  EXPECT_EQ(r.Header("Content-Type"), "image/png");
  r = Do(s, "HEAD", std::string("/api/meetings/") + kMeeting + "/files/them.wav", "", {{"Range", "bytes=10-19"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.Header("Content-Length"), "10");
  EXPECT_EQ(r.Header("Content-Range"), "bytes 10-19/" + size);
  WriteText(root_ / kMeeting / "notes.tsv", "");
  r = Do(s, "GET", std::string("/api/meetings/") + kMeeting + "/files/notes.tsv");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Length"), "0");
  r = Do(s, "GET", std::string("/api/meetings/") + kMeeting + "/files/notes.tsv", "", {{"Range", "bytes=0-"}});
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(r.Header("Content-Range"), "bytes */0");

  // An error answer is never cut by the range.
  ExpectError(Do(s, "GET", std::string("/api/meetings/") + kMeeting + "/files/none.wav", "", {{"Range", "bytes=0-3"}}),
              404, "404 page not found");
}

// The human name is cleaned: separators and punctuation such as ':' '/' '<' '>' and control
// characters become spaces, runs collapse, and outer spaces and dots are trimmed. The date from
// the folder is then appended. When nothing is left, or the name equals the folder name, the
// folder name is used; a folder not in date form gives the human name alone.
TEST(ExportFileName, TheMeetingsNameMadeSafe) {
  struct Case {
    const char* human;
    const char* ext;
    std::string want;
  } cases[] = {
      {"Планёрка", ".srt", "Планёрка 2024-05-17.srt"},
      {"  итоги: Q1/Q2 <черновик> ", ".md", "итоги Q1 Q2 черновик 2024-05-17.md"},
      {"..скрытый.", ".txt", "скрытый 2024-05-17.txt"},
      {"a\tb\nc|d", ".vtt", "a b c d 2024-05-17.vtt"},
      {"2024-05-17_14-30", ".md", "2024-05-17_14-30.md"},  // no human name
      {" / ", ".md", "2024-05-17_14-30.md"},                // nothing left
      // 60 two-byte letters plus one: cut at 120 bytes, on a letter
      {"", ".txt", ""},
  };
  std::string longName;
  for (int i = 0; i < 61; ++i) longName += "я";
  // Built at run time and written over the empty placeholder case: 61 two-byte letters are 122
  // bytes, cut to 120, which is 60 whole letters.
  cases[6] = {longName.c_str(), ".txt", longName.substr(0, 120) + " 2024-05-17.txt"};
  for (const Case& c : cases) EXPECT_EQ(ExportFileName("2024-05-17_14-30", c.human, c.ext), c.want) << c.human;
  // A folder name without a date leaves the human name alone with no date.
  EXPECT_EQ(ExportFileName("чужая папка", "Встреча", ".md"), "Встреча.md");
}

// The ASCII fallback turns non-ASCII bytes and each quote, backslash, CR, LF and NUL into '_' but
// keeps ';', '=', '%' and '\''. The filename* form percent-encodes all of those and every
// non-ASCII byte.
TEST(ContentDisposition, AsciiStandInAndExactName) {
  struct Case {
    const char* type;
    std::string name;
    std::string want;
  } cases[] = {
      {"attachment", "2024-05-17_14-30_transcript.md",
       "attachment; filename=\"2024-05-17_14-30_transcript.md\"; filename*=UTF-8''2024-05-17_14-30_transcript.md"},
      {"inline", "Слайд \"1\".png",
       "inline; filename=\"__________ _1_.png\"; "
       "filename*=UTF-8''%D0%A1%D0%BB%D0%B0%D0%B9%D0%B4%20%221%22.png"},
      {"attachment", std::string("a\\b\r\n;c=%\0'.txt", 15),
       "attachment; filename=\"a_b__;c=%_'.txt\"; filename*=UTF-8''a%5Cb%0D%0A%3Bc%3D%25%00%27.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(ContentDisposition(c.type, c.name), c.want) << c.name;
}

// Raw "..", "." or "//" get 301, since path cleaning runs before any route. Encoded dots, slashes
// or NUL, and any link out of the root, get 400. "%252e" decodes once, to the literal text "%2e",
// and is just not found. A backslash is no separator (404). Decoded CR and LF never reach a
// header.
TEST_F(HandlerTest, HostilePathsStayInsideTheRoot) {
  LiveServer s(Make());
  const std::string m = std::string("/api/meetings/") + kMeeting;
  struct Case {
    std::string method, path;
    int status;
  } cases[] = {
      {"GET", m + "/files/leak.txt", 400},               // link out of the root
      {"GET", m + "/files/attachments/leak.png", 400},   // link out of the root
      {"GET", m + "/files/attachments/dir/secret.txt", 400},
      {"GET", m + "/files/attachments/dir%2Fsecret.txt", 400},
      {"GET", m + "/files/attachments/dir", 400},
      {"GET", m + "/files/passwd", 400},
      {"GET", "/api/meetings/2024-05-18_10-00/files/transcript.md", 400},  // meeting link out
      {"GET", "/api/meetings/../outside/files/secret.txt", 301},
      {"GET", "/api/meetings/./files/secret.txt", 301},
      {"GET", m + "/files//etc/passwd", 301},
      {"GET", "/api/meetings/x/files/../../../etc/passwd", 301},
      {"GET", "/api/meetings/%2e%2e/files/secret.txt", 400},
      {"GET", "/api/meetings/%2E%2E%2Foutside/files/secret.txt", 400},
      {"GET", "/api/meetings/..%2Foutside/files/secret.txt", 400},
      {"GET", "/api/meetings/%2e/files/transcript.md", 400},
      {"GET", "/api/meetings/%2Fetc/files/passwd", 400},
      {"GET", "/api/meetings/" + std::string(kMeeting) + "%2F..%2F..%2Foutside/files/secret.txt", 400},
      {"GET", "/api/meetings/" + std::string(kMeeting) + "%00/files/transcript.md", 400},
      {"GET", "/api/meetings/%252e%252e/files/x", 404},
      {"GET", "/api/meetings/~/files/x", 404},
      {"GET", "/api/meetings/%zz/files/x", 400},
      {"GET", m + "/files/..%2F..%2Foutside%2Fsecret.txt", 400},
      {"GET", m + "/files/%2Fetc%2Fpasswd", 400},
      {"GET", m + "/files/attachments%2F..%2F..%2F..%2Foutside%2Fsecret.txt", 400},
      {"GET", m + "/files/attachments/..%2Fleak.txt", 400},
      {"GET", m + "/files/.%2Fleak.txt", 400},
      {"GET", m + "/files/attachments%5C..%5C..%5Cleak.txt", 404},
      {"GET", m + "/files/attachments/..%5Cleak.txt", 404},
      {"GET", m + "/files/leak.txt%00.md", 400},
      {"GET", m + "/files/a%0Ab", 404},
      {"GET", "/api/meetings/x%0D%0ASet-Cookie:%20a=b/files/transcript.md", 404},
      {"GET", m + "/files/out", 400},
      {"GET", m + "/files/%2e", 400},
      {"GET", m + "/files/attachments/%2e%2e", 400},
      {"GET", m + "/files/out/them.diar.json", 400},
      {"DELETE", "/api/meetings/%2e%2e", 400},
      {"DELETE", "/api/meetings/%2e", 400},
      {"DELETE", "/api/meetings/2024-05-18_10-00", 400},
      {"DELETE", "/api/meetings/..%2Foutside", 400},
      {"DELETE", "/api/meetings/%2Ftmp", 400},
      {"DELETE", "/api/meetings/.", 301},
      {"DELETE", "/api/meetings/" + std::string(kMeeting) + "%2F..", 400},
      {"DELETE", m + "/files/attachments/leak.png", 400},  // a link is not a file
      {"DELETE", m + "/files/attachments/dir", 400},
      {"DELETE", m + "/files/attachments/..%2Fleak.txt", 400},
      {"DELETE", m + "/files/attachments/..%2F..%2F..%2Foutside%2Fsecret.txt", 400},
      {"DELETE", m + "/files/attachments/%2e%2e", 400},
      {"DELETE", "/api/meetings/2024-05-18_10-00/files/attachments/transcript.md", 400},
      {"PATCH", "/api/meetings/2024-05-18_10-00", 400},
      {"PATCH", "/api/meetings/..%2Foutside%2Fmeeting", 400},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    // A PATCH carries a valid name, so it reaches the path check instead of failing on its body.
    Reply r = Do(s, tc.method, tc.path, tc.method == "PATCH" ? R"({"name":"x"})" : "");
    EXPECT_EQ(r.status, tc.status) << r.body;
    // A redirect may have an empty body; every other answer carries text.
    if (tc.status != 301) {
      EXPECT_FALSE(r.body.empty());  // every refusal is ours, with its text
    }
    EXPECT_EQ(r.Header("Set-Cookie"), "");
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos);
    EXPECT_EQ(r.body.find("root:"), std::string::npos);
  }
  EXPECT_EQ(ReadText(outside_ / "secret.txt"), "SECRET");
  EXPECT_EQ(ReadText(outside_ / "meeting/transcript.md"), "SECRET");
  // A PATCH that got through would have written a manifest in the outside meeting.
  EXPECT_FALSE(fs::exists(outside_ / "meeting/manifest.json"));
  EXPECT_TRUE(fs::is_symlink(root_ / kMeeting / "attachments/leak.png"));
  EXPECT_TRUE(fs::exists(root_ / kMeeting / "transcript.md"));
}

TEST_F(HandlerTest, DeleteAndRename) {
  LiveServer s(Make());
  const std::string m = std::string("/api/meetings/") + kMeeting;
  // The recorder looks as if it is recording this very meeting.
  recorder_->name = kMeeting;
  ExpectError(Do(s, "DELETE", m), 409, "встреча сейчас записывается");
  ExpectError(Do(s, "DELETE", m + "/files/attachments/a.txt"), 409, "встреча сейчас записывается");
  recorder_->name.clear();
  processor_->fakeBusy = true;
  // A job reported busy on this meeting, without any Process call.
  processor_->status.Meeting = kMeeting;
  ExpectError(Do(s, "DELETE", m), 409, "разбор уже идёт");
  // A job does not block removing an attachment.
  Reply r = Do(s, "DELETE", m + "/files/attachments/a.txt");
  // An attachment is removed with 204 and no body, while the meeting itself gets the JSON ok.
  EXPECT_EQ(r.status, 204);
  EXPECT_FALSE(fs::exists(root_ / kMeeting / "attachments/a.txt"));
  ExpectError(Do(s, "DELETE", m + "/files/attachments/a.txt"), 404, "404 page not found");

  // Rename: allowed while processing; the recorder hears of it too.
  EXPECT_EQ(Do(s, "PATCH", m, R"({"name":"  Планёрка \t команды "})").body, kOK);
  // Inner whitespace, tabs included, collapses to single spaces and the ends are trimmed before
  // the name is stored and passed to the recorder.
  EXPECT_NE(ReadText(root_ / kMeeting / "manifest.json").find("Планёрка команды"), std::string::npos);
  EXPECT_EQ(recorder_->Calls().back(), "human 2024-05-17_14-30 Планёрка команды");
  std::string longName;
  for (int i = 0; i < 201; ++i) longName += "я";
  ExpectError(Do(s, "PATCH", m, "{\"name\":\"" + longName + "\"}"), 400, "слишком длинное имя встречи");
  ExpectError(Do(s, "PATCH", m, R"({"name":5})"), 400, "неверный JSON");
  ExpectError(Do(s, "PATCH", "/api/meetings/nope", R"({"name":"x"})"), 404, "404 page not found");
  // A PATCH with no body clears the human name, so the list falls back to the folder name.
  EXPECT_EQ(Do(s, "PATCH", m).body, kOK);  // empty body clears the name
  r = Do(s, "GET", "/api/meetings");
  EXPECT_NE(r.body.find("\"human_name\":\"2024-05-17_14-30\""), std::string::npos) << r.body;

  processor_->fakeBusy = false;
  ExpectError(Do(s, "DELETE", "/api/meetings/nope"), 404, "404 page not found");
  EXPECT_EQ(Do(s, "DELETE", m).body, kOK);
  EXPECT_FALSE(fs::exists(root_ / kMeeting));
}

TEST_F(HandlerTest, ProcessingJob) {
  {
    // The third flag leaves the processor out.
    LiveServer s(Make(true, true, false));
    ExpectError(Do(s, "POST", "/api/meetings/x/process"), 503, "процессор не настроен");
    ExpectError(Do(s, "POST", "/api/meetings/x/process/cancel"), 503, "процессор не настроен");
  }
  LiveServer s(Make());
  const std::string m = std::string("/api/meetings/") + kMeeting;
  recorder_->name = kMeeting;
  ExpectError(Do(s, "POST", m + "/process"), 409, "встреча сейчас записывается");
  recorder_->name.clear();
  ExpectError(Do(s, "POST", m + "/process", R"({"speakers":"2"})"), 400, "неверный JSON");
  ExpectError(Do(s, "POST", "/api/meetings/%2e%2e/process"), 400, "недопустимый путь");
  ExpectError(Do(s, "POST", m + "/process/cancel"), 409, "разбор не идёт");

  // A running job: the request stays open until it ends.
  auto pending = std::async(std::launch::async, [&] { return Do(s, "POST", m + "/process"); });
  processor_->WaitRunning();
  // A body without speakers passes 0.
  EXPECT_EQ(processor_->lastSpeakers, 0);
  ExpectError(Do(s, "POST", "/api/meetings/other/process"), 409, "разбор уже идёт");
  // Cancelling names the meeting, and a meeting that is not the running job's is refused.
  ExpectError(Do(s, "POST", "/api/meetings/other/process/cancel"), 409, "не та встреча");
  Reply r = Do(s, "POST", m + "/process/cancel");
  // The cancel answers 204, and the held request then reports canceled:true.
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  r = pending.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true,\"canceled\":true}\n");

  pending = std::async(std::launch::async, [&] { return Do(s, "POST", m + "/process", R"({"speakers":3})"); });
  processor_->WaitRunning();
  EXPECT_EQ(processor_->lastSpeakers, 3);
  processor_->Finish();
  EXPECT_EQ(pending.get().body, kOK);

  struct Case {
    base::Error err;
    int status;
    std::string text;
  } cases[] = {
      {base::Errorf("x: {}", ErrNoWAV), 400, "нет ни them.wav, ни me.wav"},
      {base::Errorf("x: {}", journal::ErrBadPath), 400, "недопустимый путь"},
      {base::ErrNotExist, 404, "404 page not found"},
      {base::Errorf("stat: {}", base::ErrNotExist), 500, "ошибка разбора"},
      {ErrBusy, 409, "разбор уже идёт"},
      {base::Error::New("boom"), 500, "ошибка разбора"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.err.message());
    // A preset result makes Process return at once, so each case answers without a job.
    processor_->result = tc.err;
    ExpectError(Do(s, "POST", m + "/process"), tc.status, tc.text);
  }
}

TEST_F(HandlerTest, RecordingRoutes) {
  {
    LiveServer s(Make(true, false));
    ExpectError(Do(s, "POST", "/api/record/start"), 503, "захват не настроен");
    ExpectError(Do(s, "POST", "/api/record/stop"), 503, "захват не настроен");
    ExpectError(Do(s, "POST", "/api/record/mic", R"({"muted":true})"), 503, "мьют микрофона не настроен");
    // A tab chunk with no recorder answers 409, not 503.
    ExpectError(Do(s, "POST", "/api/record/tab/me", "xx"), 409, "запись из вкладки не идёт");
  }
  LiveServer s(Make());
  ExpectError(Do(s, "GET", "/api/record/start"), 405, "только POST");
  ExpectError(Do(s, "GET", "/api/record/stop"), 405, "только POST");
  // The tab source needs a numeric rate, and "mic" is not a source name.
  ExpectError(Do(s, "POST", "/api/record/start", R"({"source":"tab"})"), 400, "для вкладки нужна частота rate");
  ExpectError(Do(s, "POST", "/api/record/start", R"({"source":"mic"})"), 400, "неизвестный источник записи");
  ExpectError(Do(s, "POST", "/api/record/start", R"({"rate":"x"})"), 400, "неверный JSON");
  ExpectError(Do(s, "POST", "/api/record/mic", "{}"), 400, "нужно поле muted");
  ExpectError(Do(s, "POST", "/api/record/mic"), 400, "нужно поле muted");
  // A null muted counts as missing.
  ExpectError(Do(s, "POST", "/api/record/mic", R"({"muted":null})"), 400, "нужно поле muted");
  ExpectError(Do(s, "POST", "/api/record/mic", R"({"muted":true})"), 409, "запись не идёт");
  ExpectError(Do(s, "POST", "/api/record/stop"), 409, "запись не идёт");

  Reply r = Do(s, "POST", "/api/record/start", R"({"name":"Встреча \"1\"","mic_muted":true})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"meeting\":\"2024-05-17_14-30_ab12\"}\n");
  // The name reaches the recorder unescaped, and mic_muted becomes the start option.
  EXPECT_EQ(recorder_->Calls().back(), "start Встреча \"1\" tab=false rate=0 muted=true");
  ExpectError(Do(s, "POST", "/api/record/start"), 409, "запись уже идёт");
  // Only "me" and "them" are tab tracks; any other name is 404.
  ExpectError(Do(s, "POST", "/api/record/tab/left", "xx"), 404, "404 page not found");
  ExpectError(Do(s, "POST", "/api/record/tab/me", "xx"), 409, "запись из вкладки не идёт");
  EXPECT_EQ(Do(s, "POST", "/api/record/mic", R"({"muted":false})").status, 204);

  // A complete stop answers the plain ok.
  recorder_->stopResult.Outcome = record::StopComplete;
  EXPECT_EQ(Do(s, "POST", "/api/record/stop").body, kOK);

  // A tab recording takes chunks up to the limit.
  r = Do(s, "POST", "/api/record/start", R"({"source":"tab","rate":48000})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(recorder_->Calls().back(), "start  tab=true rate=48000 muted=false");
  // A chunk of exactly maxTabChunkBytes (1048576) is taken; one byte more is 413.
  EXPECT_EQ(Do(s, "POST", "/api/record/tab/them", std::string(maxTabChunkBytes, 'x')).status, 204);
  EXPECT_EQ(recorder_->Calls().back(), "push them 1048576");
  ExpectError(Do(s, "POST", "/api/record/tab/me", std::string(maxTabChunkBytes + 1, 'x')), 413,
              "кусок слишком большой");

  // Partial and failed stops.
  record::StopResult partial;
  partial.Outcome = record::StopPartial;
  // Only the track marked as failed appears in the reply, with its reason text.
  partial.Tracks = {{"me", true, {}, ""}, {"them", false, base::Error::New("gone"), "устройство отключилось"}};
  recorder_->stopResult = partial;
  r = Do(s, "POST", "/api/record/stop");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "{\"ok\":true,\"partial\":true,\"failed\":[{\"track\":\"them\",\"reason\":\"устройство отключилось\"}]}\n");

  ASSERT_EQ(Do(s, "POST", "/api/record/start").status, 200);
  record::StopResult failed;
  failed.Outcome = record::StopFailed;
  failed.Tracks = {{"me", false, base::Error::New("x"), "причина неизвестна"},
                   {"them", false, base::Error::New("y"), "устройство отключилось"}};
  recorder_->stopResult = failed;
  // When every track fails, the reasons are joined as "track: reason" with "; " and answered with
  // 500.
  ExpectError(Do(s, "POST", "/api/record/stop"), 500,
              "запись не удалась: me: причина неизвестна; them: устройство отключилось");
}

// Notes taken while recording: one line of the meeting's notes.tsv each,
// stamped with the recording's time.
TEST_F(HandlerTest, NotesDuringARecording) {
  {
    LiveServer s(Make(true, false, true));
    ExpectError(Do(s, "POST", "/api/record/note", R"({"text":"а"})"), 503, "захват не настроен");
  }
  LiveServer s(Make());
  ExpectError(Do(s, "POST", "/api/record/note", R"({"text":"рано"})"), 409, "запись не идёт");
  // Started on the fake directly. The handler finds the notes file in the folder the recorder
  // reports under the records root.
  ASSERT_TRUE(recorder_->Start("").ok());
  const fs::path notes = root_ / recorder_->CurrentName() / "notes.tsv";
  // A note typed by hand, its line break missing.
  WriteText(notes, "1.5\tот руки");
  {
    // The server threads read levels, so writing it takes the lock.
    std::lock_guard l(recorder_->mu);
    recorder_->levels.elapsedMs = 12345;
  }
  std::string longest, tooLong;
  for (int i = 0; i < 999; ++i) longest += "я";
  // The limit counts letters, not bytes: 999 two-byte letters are accepted, 1000 are not.
  tooLong = longest + "я";
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"text":"  решили\tвсё\r\nсразу  "})", 200, "{\"ok\":true,\"sec\":12.3}\n"},
      {R"({"text":"отметка"})", 200, "{\"ok\":true,\"sec\":12.3}\n"},
      {"{\"text\":\"" + longest + "\"}", 200, "{\"ok\":true,\"sec\":12.3}\n"},
      {"{\"text\":\"" + tooLong + "\"}", 400, "слишком длинная заметка: больше 999 знаков\n"},
      {R"({"text":""})", 400, "пустая заметка\n"},
      {R"({"text":" \n\t "})", 400, "пустая заметка\n"},
      {R"({"text":5})", 400, "неверный JSON\n"},
      {R"({})", 400, "неверный JSON\n"},
      {"", 400, "неверный JSON\n"},
      {"[", 400, "неверный JSON\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    Reply r = Do(s, "POST", "/api/record/note", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  EXPECT_EQ(Do(s, "POST", "/api/record/note", R"({"text":"чужой"})", {{"Origin", "http://evil.example"}}).status, 403);
  // Refused notes, the cross-origin one included, write nothing.
  EXPECT_EQ(ReadText(notes), "1.5\tот руки\n12.3\tрешили всё сразу\n12.3\tотметка\n12.3\t" + longest + "\n");
  ASSERT_TRUE(recorder_->Stop().ok());
  ExpectError(Do(s, "POST", "/api/record/note", R"({"text":"поздно"})"), 409, "запись не идёт");
}

TEST_F(HandlerTest, RecorderWithoutExtras) {
  // PlainRecorder lacks the mic, tab and name extras, so those routes answer as not configured.
  // The UI tree is null here.
  auto h = New(nullptr, journal_, std::make_shared<testing::PlainRecorder>(), nullptr);
  LiveServer s(h);
  ExpectError(Do(s, "POST", "/api/record/start", R"({"source":"tab","rate":8000})"), 503,
              "запись из вкладки не настроена");
  EXPECT_EQ(Do(s, "POST", "/api/record/start").body, "{\"meeting\":\"m\"}\n");
  ExpectError(Do(s, "POST", "/api/record/mic", R"({"muted":true})"), 503, "мьют микрофона не настроен");
  ExpectError(Do(s, "POST", "/api/record/tab/me", "x"), 409, "запись из вкладки не идёт");
}

TEST_F(HandlerTest, ShutdownStopsTheRecordingAfterAnswering) {
  std::promise<std::vector<std::string>> seen;
  auto old = ShutdownFn;
  // Captures the recorder's calls at the moment the shutdown hook runs, to show the stop came
  // first.
  ShutdownFn = [&] { seen.set_value(recorder_->Calls()); };
  {
    LiveServer s(Make());
    ASSERT_EQ(Do(s, "POST", "/api/record/start").status, 200);
    ExpectError(Do(s, "GET", "/api/shutdown"), 404, "404 page not found");
    EXPECT_EQ(Do(s, "POST", "/api/shutdown").body, kOK);
    auto fut = seen.get_future();
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(fut.get().back(), "stop");
    EXPECT_FALSE(recorder_->Recording());
  }
  ShutdownFn = old;

  std::promise<void> restarted;
  auto oldRestart = RestartFn;
  RestartFn = [&] { restarted.set_value(); };
  {
    LiveServer s(Make());
    EXPECT_EQ(Do(s, "POST", "/api/restart").body, kOK);
    EXPECT_EQ(restarted.get_future().wait_for(10s), std::future_status::ready);
  }
  RestartFn = oldRestart;
}

// A session whose finalisation waits for the test, as a slow disk would.
class SlowFinish : public record::SessionRunner, public record::SessionFactory {
 public:
  // Waits for the recording to be stopped, announces that finalising has begun, then holds until
  // the test releases it.
  base::Error Run(const base::Context& ctx) override {
    ctx.Wait();
    finalising.set_value();
    release.get_future().wait();
    return {};
  }
  base::Result<std::shared_ptr<record::SessionRunner>> NewSession(const fs::path&) override {
    // Hands back the same object as the runner; self must be set before the recorder asks for a
    // session.
    return std::shared_ptr<record::SessionRunner>(self.lock());
  }
  std::weak_ptr<SlowFinish> self;
  std::promise<void> finalising, release;
};

// The page's stop is still finalising the files when the restart (or the
// shutdown) arrives: the program goes away only after the stop has ended.
TEST_F(HandlerTest, RestartWaitsForAStopStillFinalising) {
  auto session = std::make_shared<SlowFinish>();
  session->self = session;
  auto rec = std::make_shared<record::Recorder>(record::Recorder::Deps{.Root = root_, .Factory = session});
  ASSERT_TRUE(rec->Start("x"));
  auto stop = std::async(std::launch::async, [&] { return rec->Stop(); });
  session->finalising.get_future().wait();
  // The recording has ended, but its stop is still finalising.
  ASSERT_FALSE(rec->Recording());

  std::promise<bool> restarted;
  auto oldRestart = RestartFn;
  // Records whether the recorder was still busy at the moment the restart ran.
  RestartFn = [&] { restarted.set_value(rec->Busy()); };
  {
    LiveServer s(New(nullptr, journal_, AdaptRecorder(rec), nullptr));
    EXPECT_EQ(Do(s, "POST", "/api/restart").body, kOK);
    auto fut = restarted.get_future();
    // No restart while the files are still being written.
    EXPECT_EQ(fut.wait_for(300ms), std::future_status::timeout);
    session->release.set_value();
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(fut.get()) << "restarted only once the files were finished";
  }
  RestartFn = oldRestart;
  ASSERT_TRUE(stop.get());
}

// Reads the status stream until `events` data events have arrived, then
// hangs up. Returns the bytes and the response headers.
Reply ReadStream(const LiveServer& s, int events) {
  auto c = s.Client();
  Reply out;
  int seen = 0;
  auto res = c.Get(
      "/api/record/levels",
      [&](const httplib::Response& r) {
        out.status = r.status;
        out.headers = r.headers;
        return true;
      },
      [&](const char* data, size_t len) {
        out.body.append(data, len);
        seen = 0;
        // Recounts every "data: " in the whole body on each chunk; ++p steps past the match just
        // found.
        for (size_t p = 0; (p = out.body.find("data: ", p)) != std::string::npos; ++p) ++seen;
        return seen < events || out.body.size() < 2 || out.body.compare(out.body.size() - 2, 2, "\n\n") != 0;
      });
  return out;
}

// The first event of the stream, without "data: " and the blank line.
std::string FirstEvent(const Reply& r) {
  size_t start = r.body.find("data: ");
  if (start == std::string::npos) return "";
  start += 6;
  // With no closing blank line, the length runs to the end of the body.
  return r.body.substr(start, r.body.find("\n\n", start) - start);
}

// With no collaborators at all, the stream still starts at once with the retry line and an
// all-zero event.
TEST_F(HandlerTest, LevelsStreamStartsAtOnceWithTheRetryLine) {
  LiveServer s(New(nullptr, nullptr, nullptr, nullptr));
  Reply r = ReadStream(s, 1);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(r.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(r.body,
            "retry: 300\n\n"
            "data: {\"me\":0,\"them\":0,\"elapsed_ms\":0,\"failed\":false,\"mic_muted\":false}\n\n");
  ExpectError(Do(s, "POST", "/api/record/levels"), 405, "только GET");
  EXPECT_EQ(Do(s, "HEAD", "/api/record/levels").status, 405);
}

TEST_F(HandlerTest, LevelsSnapshots) {
  recorder_->name = "m";
  recorder_->human = "Планёрка <1>";
  // Shown in the expected JSON as me, them, elapsed_ms and failed.
  recorder_->levels = {0.5, 0.04, 1500, true};
  recorder_->muted = true;
  LiveServer s(Make());
  // While recording the stream names the meeting: folder and human name.
  const std::string levels =
      R"("me":0.5,"them":0.04,"elapsed_ms":1500,"failed":true,"mic_muted":true,"meeting":"m",)"
      R"("human_name":"Планёрка \u003c1\u003e")";
  // Status fields map to meeting, stage, cells and line.
  struct Case {
    ProcessStatus st;
    bool busy;
    std::string process;  // expected "process" member, "" for none
  } cases[] = {
      {{"m", "распознавание", 7, "чанк 3/9"}, true,
       R"("process":{"meeting":"m","stage":"распознавание","cells":7,"line":"чанк 3/9"})"},
      {{"m", "", 7, "x"}, true, ""},
      {{"", "стадия", 7, "x"}, true, ""},
      {{"m", "s", 7, "x"}, false, ""},
      {{"m", "s", 25, ""}, true, R"("process":{"meeting":"m","stage":"s","cells":20})"},
      {{"m", "s", -3, "<b>&"}, true, R"("process":{"meeting":"m","stage":"s","cells":0,"line":"\u003cb\u003e\u0026"})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.process);
    {
      std::lock_guard l(processor_->mu);
      processor_->status = tc.st;
      processor_->fakeBusy = tc.busy;
    }
    std::string want = "{" + levels + (tc.process.empty() ? "" : "," + tc.process) + "}";
    EXPECT_EQ(FirstEvent(ReadStream(s, 1)), want);
  }
  // A nearly full disk: said in every snapshot until it is not.
  {
    std::lock_guard l(processor_->mu);
    processor_->fakeBusy = false;
  }
  {
    std::lock_guard l(recorder_->mu);
    recorder_->levels.warning = "мало места <диск>";
  }
  // The warning comes last, after the levels and any process member.
  EXPECT_EQ(FirstEvent(ReadStream(s, 1)), "{" + levels + R"(,"warning":"мало места \u003cдиск\u003e"})");
  {
    std::lock_guard l(recorder_->mu);
    recorder_->levels.warning.clear();
  }
  // Levels that are not numbers are skipped; the stream goes on.
  recorder_->levels.me = std::nan("");
  {
    std::lock_guard l(processor_->mu);
    processor_->fakeBusy = false;
  }
  auto c = s.Client();
  std::string body;
  std::thread later([&] {
    // After 350 ms the level becomes a number again; until then no data line may be sent.
    std::this_thread::sleep_for(350ms);
    std::lock_guard l(recorder_->mu);
    recorder_->levels.me = 0.25;
  });
  c.Get("/api/record/levels", [&](const char* data, size_t len) {
    body.append(data, len);
    return body.find("data: ") == std::string::npos;
  });
  later.join();
  // The first data line carries 0.25, so the NaN snapshots were skipped and not sent as data.
  EXPECT_EQ(body.rfind("retry: 300\n\ndata: {\"me\":0.25,", 0), 0u) << body;
}

TEST_F(HandlerTest, LevelsStreamEndsWhenTheClientLeavesOrTheServerCloses) {
  auto h = Make();
  auto s = std::make_unique<LiveServer>(h);
  Reply r = ReadStream(*s, 3);
  EXPECT_EQ(r.body.rfind("retry: 300\n\ndata: ", 0), 0u);
  // Within a few ticks the loop notices the client is gone and stops asking:
  // the count stands still for half a second (a loaded machine may take a
  // while to get there).
  int settled = recorder_->levelsCalls;
  bool still = false;
  // Polls for up to 20 s until a 500 ms window passes with no new Levels call.
  for (auto until = std::chrono::steady_clock::now() + 20s; !still && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(500ms);
    const int now = recorder_->levelsCalls;
    still = now == settled;
    settled = now;
  }
  EXPECT_TRUE(still) << "the stream kept asking after its client left";

  // A page that stays connected does not keep the server from stopping.
  auto open = std::async(std::launch::async, [&] { return ReadStream(*s, 1000000); });
  while (recorder_->levelsCalls < settled + 3) std::this_thread::sleep_for(10ms);
  s.reset();
  ASSERT_EQ(open.wait_for(10s), std::future_status::ready);
  // The stream ended with the server, and its reply began as usual.
  EXPECT_EQ(open.get().body.rfind("retry: 300\n\n", 0), 0u);
}

// rechevik-key's route: each accepted edge is queued for the key tap's
// loop; every refusal leaves the feed untouched.
TEST(DictationKeyRoute, EdgesReachTheFeedOrAreRefused) {
  const auto sentAt = base::Clock::now() - std::chrono::seconds(1);
  // Nanoseconds on base::Clock; the edge's at must equal sentAt exactly, so no precision is lost.
  const int64_t sentNs = std::chrono::duration_cast<std::chrono::nanoseconds>(sentAt.time_since_epoch()).count();
  auto feed = std::make_shared<dictation::KeyFeed>();
  // The key feed is the sixth argument of New.
  LiveServer s(New(nullptr, nullptr, nullptr, nullptr, nullptr, feed));
  struct Case {
    const char* method;
    std::string body;
    httplib::Headers headers;
    int status;
    std::string answer;  // without the final line feed
    std::optional<dictation::KeyEdge> edge;
    bool sent = false;  // with the time the sender saw the key
  } cases[] = {
      {"POST", R"({"edge":"down"})", {}, 200, R"({"ok":true})", dictation::KeyEdge::down},
      // The time rechevik-key started, on the machine's monotonic clock.
      {"POST", R"({"edge":"up","at_ns":)" + std::to_string(sentNs) + "}", {}, 200, R"({"ok":true})",
       dictation::KeyEdge::up, true},
      {"POST", R"({"edge":"down","at_ns":"сейчас"})", {}, 400, "неверный JSON", {}},
      {"POST", R"({"edge":"up"})", {}, 200, R"({"ok":true})", dictation::KeyEdge::up},
      {"POST", R"( {"edge":"toggle"} )", {}, 200, R"({"ok":true})", dictation::KeyEdge::toggle},
      {"POST", R"({"edge":"Down"})", {}, 400, "неизвестное действие клавиши \"Down\" — нужно down, up, toggle или hold", {}},
      {"POST", R"({"edge":""})", {}, 400, "неизвестное действие клавиши \"\" — нужно down, up, toggle или hold", {}},
      {"POST", R"({"edge":1})", {}, 400, "неверный JSON", {}},
      {"POST", "down", {}, 400, "неверный JSON", {}},
      {"POST", "", {}, 400, "неверный JSON", {}},
      {"GET", "", {}, 405, "только POST", {}},
      // A page of another site cannot press the key.
      {"POST", R"({"edge":"down"})", {{"Sec-Fetch-Site", "cross-site"}}, 403, "чужой источник запроса", {}},
      {"POST", R"({"edge":"down"})", {{"Origin", "http://evil.example"}}, 403, "чужой источник запроса", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.body);
    Reply r = Do(s, c.method, "/api/dictation/key", c.body, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer + "\n");
    dictation::FedEdge got;
    if (c.edge) {
      // An accepted case queues exactly one edge. The kEmpty check below, run for every case,
      // shows refusals queue nothing.
      ASSERT_EQ(feed->out.TryTake(got), base::TakeStatus::kOk);
      EXPECT_EQ(got.edge, *c.edge);
      EXPECT_EQ(got.sent, c.sent);
      if (c.sent) EXPECT_EQ(got.at, sentAt);
    }
    EXPECT_EQ(feed->out.TryTake(got), base::TakeStatus::kEmpty);
  }

  // Dictation that never started, or has ended: the command must say so.
  LiveServer none(New(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  ExpectError(Do(none, "POST", "/api/dictation/key", R"({"edge":"down"})"), 503, "диктовка не запущена");
  // A closed feed answers like a missing one.
  feed->Close();
  ExpectError(Do(s, "POST", "/api/dictation/key", R"({"edge":"down"})"), 503, "диктовка не запущена");
}

// «Запускать при входе»: the page reads the entry's state and sets it; a
// refused request leaves it as it was.
TEST(AutostartRoute, ReadsAndSetsTheEntry) {
  // Fails both calls with fail when it is set, and otherwise keeps its state in on.
  struct Entry final : Autostart {
    bool on = false;
    base::Error fail;
    base::Result<bool> Enabled() override {
      if (fail) return fail;
      return on;
    }
    base::Error Set(bool v) override {
      if (fail) return fail;
      on = v;
      return {};
    }
  };
  auto entry = std::make_shared<Entry>();
  LiveServer s(New(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, entry));
  struct Case {
    const char* method;
    std::string body;
    httplib::Headers headers;
    int status;
    std::string answer;  // without the final line feed
    bool after;          // the entry's state afterwards
  } cases[] = {
      {"GET", "", {}, 200, R"({"enabled":false})", false},
      {"POST", R"({"enabled":true})", {}, 200, R"({"enabled":true})", true},
      {"GET", "", {}, 200, R"({"enabled":true})", true},
      {"POST", R"({"enabled":"no"})", {}, 400, "нужно поле enabled", true},
      {"POST", "{}", {}, 400, "нужно поле enabled", true},
      {"POST", "", {}, 400, "нужно поле enabled", true},
      {"POST", R"({"enabled":false})", {{"Sec-Fetch-Site", "cross-site"}}, 403, "чужой источник запроса", true},
      {"POST", R"({"enabled":false})", {}, 200, R"({"enabled":false})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.body);
    Reply r = Do(s, c.method, "/api/autostart", c.body, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer + "\n");
    // Refused requests leave the entry unchanged.
    EXPECT_EQ(entry->on, c.after);
  }

  entry->fail = base::Error::New("mkdir /home/u/.config/autostart: permission denied");
  // The entry's error text is answered as is, with 500.
  ExpectError(Do(s, "GET", "/api/autostart"), 500, "mkdir /home/u/.config/autostart: permission denied");
  ExpectError(Do(s, "POST", "/api/autostart", R"({"enabled":true})"), 500,
              "mkdir /home/u/.config/autostart: permission denied");
  LiveServer none(New(nullptr, nullptr, nullptr, nullptr));
  ExpectError(Do(none, "GET", "/api/autostart"), 503, "автозапуск не настроен");
  ExpectError(Do(none, "POST", "/api/autostart", R"({"enabled":true})"), 503, "автозапуск не настроен");
}

// The settings sheet's routes over a collaborator of the test's own.
class FakeSettings : public Settings {
 public:
  // Fixed values, except that the chosen microphone and the GNOME key follow the setters. The
  // key's mode is empty while no key is set.
  SettingsView View() override {
    SettingsView v;
    v.recordsDir = "/home/u/Записи звонков";
    v.dataDir = "/home/u/.local/share/rechevik";
    v.micChosen = chosen;
    v.micDefault = "micsink.monitor";
    v.sources = {{"micsink.monitor", "Monitor of \"mic\"", true}, {"usb.mic", "USB", false}};
    v.dictationOn = true;
    v.session = "wayland";
    v.desktop = "sway";
    v.keycode = 108;
    v.pasteKeys = "ctrl+shift+v";
    v.insertPath = "gnome";
    v.dictated = {{"привет \"мир\"", "kept", 1765800000123}};
    v.gnomeKey = gnomeKey;
    v.gnomeKeyMode = gnomeKey.empty() ? "" : gnomeMode;
    return v;
  }
  base::Error SetGnomeKey(std::string_view binding, std::string_view mode) override {
    // "<bad" fails as a bad setting (400), and "F13" as another failure (500).
    if (binding == "<bad") return base::Errorf("{}: клавиша", config::ErrBadSetting);
    if (binding == "F13") return base::Error::New("gsettings set: exit status 1");
    gnomeKey = std::string(binding);
    gnomeMode = std::string(mode);
    return {};
  }
  base::Error RemoveGnomeKey() override {
    gnomeKey.clear();
    return {};
  }
  std::string gnomeKey, gnomeMode;
  base::Error SetMic(std::string_view source) override {
    // A line feed in the name fails as a bad setting, and "disk-full" as a write failure.
    if (source.find('\n') != std::string_view::npos) return base::Errorf("{}: перевод строки", config::ErrBadSetting);
    if (source == "disk-full") return base::Error::New("write settings.rechev: no space left on device");
    chosen = std::string(source);
    return {};
  }
  std::string chosen;
};

TEST(SettingsRoutes, ViewAndMicrophoneChoice) {
  auto settings = std::make_shared<FakeSettings>();
  LiveServer s(New(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, settings));
  Reply r = Do(s, "GET", "/api/settings");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("records_dir":"/home/u/Записи звонков","data_dir":"/home/u/.local/share/rechevik")"),
            std::string::npos)
      << r.body;
  // Fields the fake never sets come out empty or false, and the quotes in the description are
  // escaped.
  EXPECT_NE(r.body.find(R"("mic":{"fixed":"","chosen":"","default":"micsink.monitor","sources":[)"
                        R"({"name":"micsink.monitor","description":"Monitor of \"mic\"","monitor":true},)"
                        R"({"name":"usb.mic","description":"USB","monitor":false}],"error":""})"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find(R"("dictation":{"on":true,"off_reason":"","session":"wayland","desktop":"sway",)"
                        R"("keycode":108,"paste_keys":"ctrl+shift+v","insert_path":"gnome",)"
                        R"("dictated":[{"text":"привет \"мир\"","outcome":"kept","at_ms":1765800000123}],)"
                        R"("gnome_key":{"binding":"","mode":"","error":""},"panel_shown":false})"),
            std::string::npos)
      << r.body;

  struct Case {
    std::string body;
    httplib::Headers headers;
    int status;
    std::string answer;
    std::string chosen;  // afterwards
  } cases[] = {
      {R"({"source":"usb.mic"})", {}, 200, R"({"ok":true})", "usb.mic"},
      {R"({"source":""})", {}, 200, R"({"ok":true})", ""},
      {R"({"source":"a\nb"})", {}, 400, "микрофон не сохранён: недопустимое значение: перевод строки", ""},
      {R"({"source":"disk-full"})", {}, 500, "микрофон не сохранён: write settings.rechev: no space left on device", ""},
      {R"({"source":7})", {}, 400, "неверный JSON", ""},
      {"", {}, 400, "неверный JSON", ""},
      {R"({"source":"usb.mic"})", {{"Origin", "http://evil.example"}}, 403, "чужой источник запроса", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    r = Do(s, "POST", "/api/settings/mic", c.body, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer + "\n");
    // Every refused request leaves the last choice as it was.
    EXPECT_EQ(settings->chosen, c.chosen);
  }

  // The GNOME shortcut: written, refused, failed, removed.
  struct KeyCase {
    const char* method;
    std::string body;
    int status;
    std::string answer;
    std::string key;  // afterwards
  } keys[] = {
      {"POST", R"({"binding":"<Control><Alt>space","mode":"hold"})", 200, R"({"ok":true})", "<Control><Alt>space"},
      {"POST", R"({"binding":"<bad","mode":"toggle"})", 400, "клавиша GNOME не записана: недопустимое значение: клавиша",
       "<Control><Alt>space"},
      {"POST", R"({"binding":"F13","mode":"toggle"})", 500, "клавиша GNOME не записана: gsettings set: exit status 1",
       "<Control><Alt>space"},
      {"POST", R"({"binding":7,"mode":"toggle"})", 400, "неверный JSON", "<Control><Alt>space"},
      // Toggle unless said otherwise.
      {"POST", R"({"binding":"Pause"})", 200, R"({"ok":true})", "Pause"},
      {"DELETE", "", 200, R"({"ok":true})", ""},
  };
  for (const KeyCase& c : keys) {
    SCOPED_TRACE(c.body);
    r = Do(s, c.method, "/api/settings/gnome-key", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer + "\n");
    EXPECT_EQ(settings->gnomeKey, c.key);
    // A binding without mode is stored as toggle.
    if (c.key == "Pause") EXPECT_EQ(settings->gnomeMode, "toggle");
  }
  // Set on the fake directly, to check that the view reports both the key and its mode.
  settings->SetGnomeKey("Pause", "toggle");
  r = Do(s, "GET", "/api/settings");
  EXPECT_NE(r.body.find(R"("gnome_key":{"binding":"Pause","mode":"toggle","error":""})"), std::string::npos) << r.body;
  EXPECT_EQ(Do(s, "DELETE", "/api/settings/gnome-key", "", {{"Origin", "http://evil.example"}}).status, 403);

  LiveServer none(New(nullptr, nullptr, nullptr, nullptr));
  ExpectError(Do(none, "GET", "/api/settings"), 503, "настройки недоступны");
  // Without settings, both the read and the write answer 503.
  ExpectError(Do(none, "POST", "/api/settings/mic", R"({"source":""})"), 503, "настройки недоступны");
}

}  // namespace
}  // namespace handler

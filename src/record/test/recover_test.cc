// Meetings cut off by a crash, finished at start-up.
#include "record/recover.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <fmt/format.h>

#include "asr/wav_reader.h"
#include "base/testing/files.h"
#include "base/unique_fd.h"
#include "base/testing/log_lines.h"
#include "base/timefmt.h"
#include "journal/journal.h"
#include "tapedeck/wav_writer.h"

namespace record {
namespace {

using base::testing::ReadText;
using base::testing::WriteText;
namespace fs = std::filesystem;
using tapedeck::Format;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const Format kMe{16000, 1, 16, false};
const Format kThem{16000, 2, 32, true};

class RecoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Folder names are local time; pin the zone so the expected times hold.
    if (const char* tz = std::getenv("TZ")) oldTz_ = tz;
    ::setenv("TZ", "Europe/Moscow", 1);
    ::tzset();
    root_ = tmp_.path();
  }
  void TearDown() override {
    if (oldTz_.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", oldTz_.c_str(), 1);
    }
    ::tzset();
  }

  // A track as a killed writer leaves it: the header speaks of `declared`
  // bytes, `onDisk` bytes follow, last written at `mtime`.
  fs::path cutTrack(const std::string& meeting, const char* file, Format f, int64_t declared, size_t onDisk,
                    std::string_view mtime = "2026-03-14T06:17:30.25Z") {
    fs::create_directories(root_ / meeting);
    fs::path p = root_ / meeting / file;
    WriteText(p, tapedeck::wav::encodeHeader(f, declared) + std::string(onDisk, '\x07'));
    auto t = base::ParseRFC3339(mtime).value().time_since_epoch();
    auto s = std::chrono::duration_cast<std::chrono::seconds>(t);
    timespec times[2] = {{0, UTIME_OMIT}, {s.count(), long((t - s).count())}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    return p;
  }

  base::testing::TempDir tmp_{"rech-recover"};
  fs::path root_;
  std::string oldTz_;
};

TEST_F(RecoverTest, FinishesACutOffMeetingLikeAStop) {
  const std::string name = "2026-03-14_09-05_ab0c";
  // 12 s of me, the header two seconds behind; 11.5 s of stereo float
  // them with half a frame at the end; them was written last.
  fs::path me = cutTrack(name, "me.wav", kMe, 32000 * 10, 32000 * 12, "2026-03-14T06:17:29Z");
  fs::path them = cutTrack(name, "them.wav", kThem, 0, 128000 * 23 / 2 + 3);
  base::testing::LogLines log;

  EXPECT_THAT(RecoverCutOffMeetings(root_), ElementsAre(name));

  EXPECT_EQ(ReadText(me).substr(0, 76), tapedeck::wav::encodeHeader(kMe, 32000 * 12));
  EXPECT_EQ(fs::file_size(them), 76u + 128000 * 23 / 2);
  EXPECT_EQ(ReadText(them).substr(0, 76), tapedeck::wav::encodeHeader(kThem, 128000 * 23 / 2));

  auto m = nlohmann::json::parse(ReadText(root_ / name / "manifest.json"));
  EXPECT_EQ(m["version"], 1);
  EXPECT_EQ(m["session_id"], name);
  // The times are the audio's: it ended with the last write and lasted as
  // long as the longest track plays.
  EXPECT_EQ(m["started_at"], "2026-03-14T09:17:18.25+03:00");
  EXPECT_EQ(m["ended_at"], "2026-03-14T09:17:30.25+03:00");
  EXPECT_EQ(m["duration_seconds"], 12);
  ASSERT_EQ(m["tracks"].size(), 2u);
  EXPECT_EQ(m["tracks"][0], nlohmann::json::parse(R"({"label":"me","path":"me.wav",
      "format":{"sample_rate":16000,"channels":1,"bits_per_sample":16,"float":false},
      "started_at":"2026-03-14T09:17:18.25+03:00","ended_at":"2026-03-14T09:17:30.25+03:00",
      "frames_written":192000,"bytes_written":384000,"drops":0,"error":"запись оборвалась"})"));
  EXPECT_EQ(m["tracks"][1]["label"], "them");
  EXPECT_EQ(m["tracks"][1]["format"]["channels"], 2);
  EXPECT_EQ(m["tracks"][1]["format"]["float"], true);
  EXPECT_EQ(m["tracks"][1]["frames_written"], 184000);
  EXPECT_EQ(m["tracks"][1]["error"], "запись оборвалась");

  // The journal lists it with its duration.
  auto listed = journal::Journal{root_.string()}.List();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].durationSeconds, 12);

  // Logged once; a second start finds nothing to do.
  EXPECT_THAT(log.get(), ElementsAre("запись " + name + " оборвалась, восстановлена: me 12.0 с, them 11.5 с"));
  EXPECT_TRUE(RecoverCutOffMeetings(root_).empty());
  EXPECT_EQ(log.get().size(), 1u);
}

TEST_F(RecoverTest, WhichFoldersAreTouched) {
  // A rename during the recording left a manifest with only the name: the
  // meeting is recovered and keeps it.
  cutTrack("2026-03-14_10-00_0001", "me.wav", kMe, 0, 3200);
  WriteText(root_ / "2026-03-14_10-00_0001" / "manifest.json", R"({"human_name": "Планёрка"})");
  // Finished meetings, a start whose devices failed (no tracks), the
  // folder being recorded and a folder a live writer holds stay as they
  // are.
  cutTrack("2026-03-14_11-00_0002", "me.wav", kMe, 0, 3200);
  WriteText(root_ / "2026-03-14_11-00_0002" / "manifest.json", R"({"tracks": [], "human_name": ""})");
  fs::create_directories(root_ / "2026-03-14_12-00_0003");
  WriteText(root_ / "2026-03-14_12-00_0003" / "manifest.json", R"({"human_name": "x"})");
  cutTrack("2026-03-14_13-00_0004", "me.wav", kMe, 0, 3200);
  fs::create_directories(root_ / "2026-03-14_14-00_0005");
  auto live = tapedeck::wav::Create((root_ / "2026-03-14_14-00_0005" / "them.wav").string(), kThem);
  ASSERT_TRUE(live.ok());
  // A track that never got its header, beside one that did; a folder
  // renamed by hand.
  fs::create_directories(root_ / "2026-03-14_15-00_0006");
  WriteText(root_ / "2026-03-14_15-00_0006" / "me.wav", "");
  cutTrack("2026-03-14_15-00_0006", "them.wav", kThem, 0, 8000);
  cutTrack("планёрка", "me.wav", kMe, 0, 32000 * 3, "2026-03-14T06:17:30Z");
  // A FIFO planted as the manifest neither hangs the start nor is replaced.
  cutTrack("2026-03-14_16-00_0007", "me.wav", kMe, 0, 3200);
  ASSERT_EQ(::mkfifo((root_ / "2026-03-14_16-00_0007" / "manifest.json").c_str(), 0600), 0);

  base::testing::LogLines log;
  auto got = RecoverCutOffMeetings(root_, "2026-03-14_13-00_0004");
  std::sort(got.begin(), got.end());
  EXPECT_THAT(got, ElementsAre("2026-03-14_10-00_0001", "2026-03-14_15-00_0006", "планёрка"));

  auto renamed = nlohmann::json::parse(ReadText(root_ / "2026-03-14_10-00_0001" / "manifest.json"));
  EXPECT_EQ(renamed["human_name"], "Планёрка");
  EXPECT_EQ(renamed["tracks"][0]["frames_written"], 1600);
  EXPECT_EQ(ReadText(root_ / "2026-03-14_11-00_0002" / "manifest.json"), R"({"tracks": [], "human_name": ""})");
  EXPECT_FALSE(fs::exists(root_ / "2026-03-14_13-00_0004" / "manifest.json"));
  EXPECT_FALSE(fs::exists(root_ / "2026-03-14_14-00_0005" / "manifest.json"));
  EXPECT_TRUE(fs::is_fifo(root_ / "2026-03-14_16-00_0007" / "manifest.json"));

  auto partial = nlohmann::json::parse(ReadText(root_ / "2026-03-14_15-00_0006" / "manifest.json"));
  ASSERT_EQ(partial["tracks"].size(), 2u);
  EXPECT_THAT(partial["tracks"][0]["error"].get<std::string>(), ::testing::StartsWith("запись оборвалась: "));
  EXPECT_EQ(partial["tracks"][0]["frames_written"], 0);
  EXPECT_EQ(partial["tracks"][1]["frames_written"], 1000);

  // Without a date in its name, the meeting began as long before its last
  // write as its audio lasts.
  auto byHand = nlohmann::json::parse(ReadText(root_ / "планёрка" / "manifest.json"));
  EXPECT_EQ(byHand["started_at"], "2026-03-14T09:17:27+03:00");
  EXPECT_EQ(byHand["duration_seconds"], 3);
  EXPECT_EQ(log.get().size(), 3u);
}

// A plain WAV as any other program writes it: 44-byte header, 16-bit mono.
std::string plainWav(size_t dataBytes) {
  std::string h = "RIFF....WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0data....";
  h.resize(44);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) h[at + i] = char((v >> (8 * i)) & 0xff);
  };
  put32(4, uint32_t(36 + dataBytes));
  put32(40, uint32_t(dataBytes));
  return h + std::string(dataBytes, '\x03');
}

// Recovery writes only what the audio on disk says, and only into folders
// that are this program's recordings cut short.
TEST_F(RecoverTest, NeverInvents) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    bool recovered;
    const char* startedAt = "";  // with ended_at 2026-03-14T09:17:30+03:00
    double duration = 0;
    std::vector<nlohmann::json> errors = {};  // per track
  };
  const std::string handManifest = R"({"human_name": "Из архива", "started_at": "2026-03-12T09:00:00+03:00"})";
  Case cases[] = {
      {"a folder put together by hand: other programs' files, a manifest without tracks",
       [&](const fs::path& d) {
         WriteText(d / "me.wav", plainWav(32000));
         WriteText(d / "them.wav", plainWav(64000));
         WriteText(d / "manifest.json", R"({"human_name": "Из архива"})");
       },
       false},
      {"one track of another program beside one of ours",
       [&](const fs::path& d) {
         WriteText(d / "me.wav", plainWav(32000));
         cutTrack(d.filename(), "them.wav", kThem, 0, 128000);
       },
       false},
      {"our tracks, but a manifest no recording writes",
       [&](const fs::path& d) {
         cutTrack(d.filename(), "me.wav", kMe, 0, 32000);
         WriteText(d / "manifest.json", handManifest);
       },
       false},
      {"complete tracks two days after the minute in the folder's name",
       [&](const fs::path& d) {
         cutTrack(d.filename(), "me.wav", kMe, 96000, 96000, "2026-03-14T06:17:30Z");
         cutTrack(d.filename(), "them.wav", kThem, 256000, 256000, "2026-03-14T06:17:29Z");
       },
       true, "2026-03-14T09:17:27+03:00", 3, {nullptr, nullptr}},
      {"a complete track beside a cut-off one, named during the recording",
       [&](const fs::path& d) {
         cutTrack(d.filename(), "me.wav", kMe, 64000, 64000, "2026-03-14T06:17:20Z");
         cutTrack(d.filename(), "them.wav", kThem, 128000, 128000 * 5 / 2, "2026-03-14T06:17:30Z");
         WriteText(d / "manifest.json", R"({"human_name": "Планёрка", "speaker_names": {"1": "Анна"}})");
       },
       true, "2026-03-14T09:17:27.5+03:00", 2.5, {nullptr, "запись оборвалась"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = root_ / fmt::format("2026-03-12_09-00_000{}", n++);
    fs::create_directories(dir);
    c.make(dir);
    std::map<std::string, std::string> before;
    for (const auto& e : fs::directory_iterator(dir)) before[e.path().filename()] = ReadText(e.path());

    base::testing::LogLines log;
    auto got = RecoverCutOffMeetings(root_);
    if (!c.recovered) {
      EXPECT_TRUE(got.empty());
      std::map<std::string, std::string> after;
      for (const auto& e : fs::directory_iterator(dir)) after[e.path().filename()] = ReadText(e.path());
      EXPECT_EQ(after, before) << "left as it is";
      EXPECT_TRUE(log.get().empty());
      fs::remove_all(dir);
      continue;
    }
    EXPECT_THAT(got, ElementsAre(dir.filename().string()));
    auto m = nlohmann::json::parse(ReadText(dir / "manifest.json"));
    EXPECT_EQ(m["started_at"], c.startedAt);
    EXPECT_EQ(m["ended_at"], "2026-03-14T09:17:30+03:00");
    EXPECT_EQ(m["duration_seconds"], c.duration);
    ASSERT_EQ(m["tracks"].size(), c.errors.size());
    for (size_t i = 0; i < c.errors.size(); ++i) {
      EXPECT_EQ(m["tracks"][i]["error"], c.errors[i]) << i;
      EXPECT_EQ(m["tracks"][i]["started_at"], c.startedAt);
    }
    if (before.contains("manifest.json")) {
      auto old = nlohmann::json::parse(before["manifest.json"]);
      for (const auto& [k, v] : old.items()) EXPECT_EQ(m[k], v) << k;
    }
    fs::remove_all(dir);
  }
}

// A recording cut off after more than 4 GiB (about nine hours of the
// remote track): recovery brings its header to the large form, and the
// track then reads like any other, a window at a time. The file is sparse.
TEST_F(RecoverTest, ACutOffRecordingPastFourGiBStaysReadable) {
  const std::string name = "2026-03-14_00-00_big0";
  const uint64_t frames = (uint64_t(1) << 29) + 3;  // stereo float: 4 GiB and 24 bytes
  const uint64_t bytes = frames * 8;
  fs::create_directories(root_ / name);
  const fs::path them = root_ / name / "them.wav";
  // The last header written before the crash, two seconds short of 4 GiB.
  WriteText(them, tapedeck::wav::encodeHeader(kThem, int64_t(bytes - 2 * 128000)));
  {
    base::UniqueFd fd(::open(them.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), off_t(76 + bytes)), 0);
    const float last[2] = {0.5f, -0.25f};
    ASSERT_EQ(::pwrite(fd.get(), last, sizeof last, off_t(76 + bytes - sizeof last)), ssize_t(sizeof last));
  }

  EXPECT_THAT(RecoverCutOffMeetings(root_), ElementsAre(name));
  auto m = nlohmann::json::parse(ReadText(root_ / name / "manifest.json"));
  EXPECT_EQ(m["tracks"][0]["frames_written"], frames);
  EXPECT_EQ(m["tracks"][0]["bytes_written"], bytes);

  auto track = asr::WavReader::Open(them.string());
  ASSERT_TRUE(track.ok()) << track.error().message();
  EXPECT_TRUE(track->piecewise());
  EXPECT_EQ(track->frames(), frames);
  auto tail = track->Read(frames - 2, 5);
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ(*tail, (asr::PCM{0.0f, (0.5f - 0.25f) * 0.5f}));
}

}  // namespace
}  // namespace record

/*
 * Tests for Session, which starts every track's source, writes each track's frames through a
 * Writer into a file with a 76-byte header, and finishes with a manifest.json in the tracks'
 * folder. Each test builds a Config from fake sources and a WriterFactory, calls Run under a
 * context that is cancelled, timed out or left alone, and then checks the files, the manifest and
 * the events. describedBytes reads the data size the header claims, so a header that was never
 * rewritten shows up as zero. The Writer wrappers pass calls through to a real WAV writer but fail
 * writes, fail syncs or hold a sync open. EventLog collects events sent from the session's threads
 * so that the test thread can read them afterwards.
 */
#include "tapedeck/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "base/testing/files.h"
#include "base/timefmt.h"
#include "tapedeck/testing/fake_source.h"

namespace tapedeck {
namespace {

using base::testing::ReadText;
using ::testing::HasSubstr;
using testing::DroppingSource;
using testing::ManualSource;
using testing::PacedSource;
using testing::Pcm16;
using base::testing::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Reads `width` bytes at `off` as a little-endian unsigned integer, starting from the highest
// byte. For example, the bytes 0x40 0x01 give 0x0140, which is 320. The caller has to make sure
// that off + width lies within the string.
uint64_t le(const std::string& b, size_t off, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[off + i]);
  return v;
}

// The data size the header claims, checked against the file's real length.
uint64_t describedBytes(const std::string& path) {
  std::string b = ReadText(path);
  // A file shorter than the header fails the test and gives 0, so the read below never goes past
  // the end.
  EXPECT_GE(b.size(), 76u) << path;
  if (b.size() < 76) return 0;
  // The 4-byte size at offset 72 is the last header field, because the audio starts at byte 76.
  return le(b, 72, 4);
}

nlohmann::json readManifest(const std::string& dir) {
  // nlohmann::json::parse throws on text that is not valid JSON, so a truncated or malformed
  // manifest fails the test that reads it.
  return nlohmann::json::parse(ReadText(dir + "/manifest.json"));
}

base::SysTime timeOf(const nlohmann::json& j) {
  // A timestamp that does not parse fails the test and gives a default SysTime, so the comparisons
  // that follow still run.
  auto t = base::ParseRFC3339(j.get<std::string>());
  EXPECT_TRUE(t);
  return t ? *t : base::SysTime{};
}

// Records every event, from any thread.
struct EventLog {
  // Guards events, because the session can call the sink from several threads at once.
  std::mutex mu;
  std::vector<Event> events;
  std::function<void(const Event&)> sink() {
    // Captures `this`, so the EventLog must live longer than the Run that uses the sink.
    return [this](const Event& e) {
      std::lock_guard<std::mutex> l(mu);
      events.push_back(e);
    };
  }
  // An empty track matches events from every track, including events that name no track.
  std::vector<Event> of(EventKind k, const std::string& track = "") {
    std::lock_guard<std::mutex> l(mu);
    std::vector<Event> out;
    for (auto& e : events)
      if (e.Kind == k && (track.empty() || e.Track == track)) out.push_back(e);
    return out;
  }
};

// A writer that refuses writes after `okWrites` of them.
class FailingWriter : public Writer {
 public:
  // left_ counts down on every write, and the counter is checked before it is decremented. With
  // okWrites = 3, writes 1 to 3 go through and every later write fails. Close and Flush are not
  // affected, so the header is still finalised.
  FailingWriter(std::unique_ptr<Writer> inner, int okWrites) : inner_(std::move(inner)), left_(okWrites) {}
  base::Error Close() override { return inner_->Close(); }
  base::Error Flush() override { return inner_->Flush(); }
  base::Error WriteFrame(const Frame& f) override {
    if (left_-- <= 0) return base::Error::New("disk on fire");
    return inner_->WriteFrame(f);
  }

 private:
  std::unique_ptr<Writer> inner_;
  int left_;
};

// A writer whose Flush always fails (a disk that refuses to sync).
class NoSyncWriter : public Writer {
 public:
  explicit NoSyncWriter(std::unique_ptr<Writer> inner) : inner_(std::move(inner)) {}
  base::Error Close() override { return inner_->Close(); }
  // The sync never reaches the inner writer, so only Close brings the header up to date.
  base::Error Flush() override { return base::Error::New("sync refused"); }
  base::Error WriteFrame(const Frame& f) override { return inner_->WriteFrame(f); }

 private:
  std::unique_ptr<Writer> inner_;
};

TEST(Session, ConfigValidation) {
  auto src = std::make_shared<ManualSource>();
  struct Case {
    std::vector<Track> tracks;
    const char* want;
  };
  // Tracks are numbered from 0 in the messages, and each message has to match exactly.
  const Case cases[] = {
      {{}, "session: at least one Track is required"},
      {{{src, "a.wav", "me"}, {nullptr, "b.wav", "them"}}, "session: track 1 has nil Source"},
      {{{src, "", "me"}}, "session: track 0 has empty Path"},
      {{{src, "a.wav", ""}}, "session: track 0 has empty Label"},
      {{{src, "a.wav", "me"}, {src, "b.wav", "me"}}, "session: duplicate label \"me\""},
  };
  for (const auto& c : cases) {
    auto s = Session::New(Config{.Tracks = c.tracks});
    // Every invalid config is rejected by New itself, before Run can start anything.
    ASSERT_FALSE(s) << c.want;
    EXPECT_EQ(s.error().message(), c.want);
  }
  // Defaults; the same path twice is allowed.
  auto s = Session::New(Config{.Tracks = {{src, "a.wav", "me"}, {src, "a.wav", "them"}}});
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->config().FlushInterval, base::Clock::duration(2s));
  EXPECT_TRUE((*s)->config().WriterFactory);
}

TEST(Session, SegmentPath) {
  const std::pair<std::pair<const char*, int>, const char*> cases[] = {
      {{"me.wav", 1}, "me-001.wav"},
      {{"them.wav", 12}, "them-012.wav"},
      {{"me.wav", 1000}, "me-1000.wav"},
      {{"/rec/2026.12/me.wav", 2}, "/rec/2026.12/me-002.wav"},
      {{"/rec/2026.12/track", 3}, "/rec/2026.12/track-003"},
      {{"noext", 4}, "noext-004"},
  };
  // The segment number goes before the extension, padded to three digits but never cut short (1000
  // stays 1000). A dot in a folder name is not treated as an extension, and a name with no
  // extension gets the suffix at the end.
  for (const auto& [in, want] : cases) EXPECT_EQ(segmentPath(in.first, in.second), want);
}

TEST(Session, TracksEndIndependently) {
  TempDir dir;
  auto me = std::make_shared<ManualSource>();
  // Reports 7 dropped blocks. Its format is 16 kHz stereo float32, which is 8 bytes per frame.
  auto them = std::make_shared<DroppingSource>(7, ManualSource::Options{.format = {16000, 2, 32, true}});
  EventLog ev;
  auto s = Session::New(Config{.Tracks = {{me, dir / "me.wav", "me"}, {them, dir / "them.wav", "them"}},
                               .OnEvent = ev.sink()});
  ASSERT_TRUE(s);
  std::thread feeder([&] {
    while (!me->started() || !them->started()) std::this_thread::sleep_for(1ms);
    // Finishing one track must not stop the other track.
    me->Finish();  // closes at once, nothing recorded
    for (int i = 0; i < 5; ++i) them->Push(testing::Filled({16000, 2, 32, true}, 160));
    them->Finish(ErrDeviceDisconnected);
  });
  // Returns only after both tracks have ended. The error is wrapped with the track label, and
  // base::Is still finds the source error through the wrapping.
  base::Error err = (*s)->Run(base::Context::Background());
  feeder.join();

  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "track \"them\": tapedeck: device disconnected");
  EXPECT_TRUE(base::Is(err, ErrDeviceDisconnected));
  // A track that recorded nothing still leaves a file that holds only the header.
  EXPECT_EQ(fs::file_size(dir / "me.wav"), 76u);
  // 5 blocks × 160 frames × 8 bytes = 6400 bytes.
  EXPECT_EQ(describedBytes(dir / "them.wav"), 5u * 160 * 8);
  EXPECT_EQ(fs::file_size(dir / "them.wav"), 76u + 5 * 160 * 8);

  EXPECT_EQ(ev.of(EventKind::EventStarted).size(), 1u);
  auto meEnd = ev.of(EventKind::EventTrackEnded, "me");
  ASSERT_EQ(meEnd.size(), 1u);
  EXPECT_FALSE(meEnd[0].Err);
  auto themEnd = ev.of(EventKind::EventTrackEnded, "them");
  ASSERT_EQ(themEnd.size(), 1u);
  EXPECT_EQ(themEnd[0].Err, ErrDeviceDisconnected);
  // The source is closed once, even though it finished by itself.
  EXPECT_EQ(me->closeCalls(), 1);

  // The manifest stores paths relative to the folder, and session_id is the folder's name.
  auto m = readManifest(dir.path());
  EXPECT_EQ(m["version"], 1);
  EXPECT_EQ(m["session_id"], fs::path(dir.path()).filename().string());
  ASSERT_EQ(m["tracks"].size(), 2u);
  const auto& tm = m["tracks"][0];
  EXPECT_EQ(tm["label"], "me");
  EXPECT_EQ(tm["path"], "me.wav");
  EXPECT_EQ(tm["frames_written"], 0);
  EXPECT_EQ(tm["bytes_written"], 0);
  EXPECT_EQ(tm["drops"], 0);
  EXPECT_TRUE(tm["error"].is_null());
  EXPECT_EQ(tm["format"], nlohmann::json::parse(
                              R"({"sample_rate":16000,"channels":1,"bits_per_sample":16,"float":false})"));
  const auto& tt = m["tracks"][1];
  EXPECT_EQ(tt["frames_written"], 5 * 160);
  EXPECT_EQ(tt["bytes_written"], 5 * 160 * 8);
  EXPECT_EQ(tt["drops"], 7);
  EXPECT_EQ(tt["error"], "tapedeck: device disconnected");
  EXPECT_EQ(tt["format"]["float"], true);
}

// When a later track fails to start, the tracks that already started are closed and no file or
// manifest is left behind.
TEST(Session, StartFailureUndoes) {
  TempDir dir;
  auto me = std::make_shared<ManualSource>();
  auto them = std::make_shared<ManualSource>(ManualSource::Options{.startErr = ErrPermissionDenied});
  auto s = Session::New(Config{.Tracks = {{me, dir / "me.wav", "me"}, {them, dir / "them.wav", "them"}}});
  ASSERT_TRUE(s);
  base::Error err = (*s)->Run(base::Context::Background());
  EXPECT_EQ(err.message(), "session: start \"them\": tapedeck: permission denied");
  EXPECT_TRUE(base::Is(err, ErrPermissionDenied));
  // me started before them failed, so me is closed once.
  EXPECT_EQ(me->closeCalls(), 1);
  EXPECT_EQ(them->closeCalls(), 0);  // never started, never closed
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(Session, FileCreationFailureUndoes) {
  TempDir dir;
  auto me = std::make_shared<ManualSource>();
  auto them = std::make_shared<ManualSource>();
  // Counts factory calls, so that the second file (them) is the one that fails.
  int calls = 0;
  auto factory = [&](const std::string& path, const Format& f) -> base::Result<std::unique_ptr<Writer>> {
    if (++calls == 2) return base::Error::New("no room");
    return wav::Create(path, f);
  };
  auto s = Session::New(Config{.Tracks = {{me, dir / "me.wav", "me"}, {them, dir / "them.wav", "them"}},
                               .WriterFactory = factory});
  ASSERT_TRUE(s);
  base::Error err = (*s)->Run(base::Context::Background());
  EXPECT_EQ(err.message(), "session: create wav \"them\": no room");
  // Both sources were started before the file creation failed, so both are closed.
  EXPECT_EQ(me->closeCalls(), 1);
  EXPECT_EQ(them->closeCalls(), 1);
  // The file already created for me is removed as well.
  EXPECT_TRUE(fs::is_empty(dir.path())) << "the first track's file and no manifest";
}

TEST(Session, CancelEndsBothTracksCleanly) {
  TempDir dir;
  // 160 frames every 10 ms is 16 kHz in real time.
  PacedSource::Options o{.period = 10ms};
  o.blockFrames = 160;
  auto me = std::make_shared<PacedSource>(o);
  o.format = {16000, 2, 32, true};
  auto them = std::make_shared<PacedSource>(o);
  EventLog ev;
  auto s = Session::New(Config{.Tracks = {{me, dir / "me.wav", "me"}, {them, dir / "them.wav", "them"}},
                               .FlushInterval = 50ms,
                               .OnEvent = ev.sink()});
  ASSERT_TRUE(s);
  auto ctx = base::Context::Background().WithCancel();
  std::thread stopper([&] {
    // Until the header has been refreshed at least twice while recording.
    while (ev.of(EventKind::EventFlushed).size() < 4) std::this_thread::sleep_for(5ms);
    // A crash now would still leave described audio in both files.
    EXPECT_GT(describedBytes(dir / "me.wav"), 0u);
    EXPECT_GT(describedBytes(dir / "them.wav"), 0u);
    ctx.Cancel();
  });
  base::Error err = (*s)->Run(ctx);
  stopper.join();
  // Cancellation counts as a clean end, not as an error.
  EXPECT_FALSE(err) << err.message();

  auto m = readManifest(dir.path());
  const base::SysTime ended = timeOf(m["ended_at"]);
  for (int i = 0; i < 2; ++i) {
    const auto& t = m["tracks"][i];
    const std::string path = dir / t["path"].get<std::string>();
    EXPECT_TRUE(t["error"].is_null());
    EXPECT_GT(t["frames_written"].get<int64_t>(), 0);
    // Complete: the header describes every byte in the file.
    EXPECT_EQ(describedBytes(path), t["bytes_written"].get<uint64_t>());
    EXPECT_EQ(fs::file_size(path), 76 + t["bytes_written"].get<uint64_t>());
    EXPECT_GE(ended, timeOf(t["ended_at"]));
    // A track may start up to 1 s before the session's started_at and still pass.
    EXPECT_LE(timeOf(m["started_at"]), timeOf(t["started_at"]) + 1s);
  }
  // Stereo float32 is 8 bytes per frame.
  EXPECT_EQ(m["tracks"][1]["bytes_written"].get<int64_t>(),
            m["tracks"][1]["frames_written"].get<int64_t>() * 8);
  // duration_seconds must equal ended_at minus started_at to within 1 µs.
  EXPECT_NEAR(m["duration_seconds"].get<double>(),
              std::chrono::duration<double>(ended - timeOf(m["started_at"])).count(), 1e-6);
}

TEST(Session, SegmentsSplitTheTrackByTime) {
  TempDir dir;
  // 320 frames every 20 ms is 16 kHz in real time. A run of 3.5 s with 1 s segments gives four
  // segments, which means three rotations.
  PacedSource::Options o{.period = 20ms};
  o.blockFrames = 320;
  auto me = std::make_shared<PacedSource>(o);
  EventLog ev;
  auto s = Session::New(Config{.Tracks = {{me, dir / "me.wav", "me"}},
                               .FlushInterval = 200ms,
                               .SegmentDuration = 1s,
                               .OnEvent = ev.sink()});
  ASSERT_TRUE(s);
  auto ctx = base::Context::Background().WithTimeout(3500ms);
  base::Error err = (*s)->Run(ctx);
  EXPECT_FALSE(err) << err.message();

  uint64_t total = 0;
  for (const char* name : {"me-001.wav", "me-002.wav", "me-003.wav", "me-004.wav"}) {
    ASSERT_TRUE(fs::exists(dir / name)) << name;
    uint64_t bytes = describedBytes(dir / name);
    EXPECT_EQ(fs::file_size(dir / name), 76 + bytes) << name;
    total += bytes;
  }
  EXPECT_FALSE(fs::exists(dir / "me-005.wav"));
  // With segments on, the plain path is never created, yet the manifest still reports it.
  EXPECT_FALSE(fs::exists(dir / "me.wav"));
  EXPECT_EQ(ev.of(EventKind::EventSegmentRotated, "me").size(), 3u);

  auto m = readManifest(dir.path());
  EXPECT_EQ(m["tracks"][0]["path"], "me.wav");
  EXPECT_EQ(m["tracks"][0]["bytes_written"].get<uint64_t>(), total);
  // The total is summed over all segments. Mono 16-bit is 2 bytes per frame, so frames are half
  // the bytes.
  EXPECT_EQ(m["tracks"][0]["frames_written"].get<uint64_t>(), total / 2);
  // More than 3 s of 2-byte mono at 16 kHz, which is 96000 bytes.
  EXPECT_GT(total, 2u * 16000 * 3);
}

TEST(Session, WriteFailureDrainsTheSourceAndSparesTheOtherTrack) {
  TempDir dir;
  auto me = std::make_shared<ManualSource>();
  auto them = std::make_shared<ManualSource>();
  auto factory = [&](const std::string& path, const Format& f) -> base::Result<std::unique_ptr<Writer>> {
    auto w = TRY(wav::Create(path, f));
    // Only me's file gets the failing wrapper, chosen by the path suffix.
    if (path.ends_with("me.wav")) return std::unique_ptr<Writer>(new FailingWriter(std::move(w), 3));
    return w;
  };
  std::mutex logMu;
  std::vector<std::string> lines;
  EventLog ev;
  auto s = Session::New(Config{.Tracks = {{me, dir / "me.wav", "me"}, {them, dir / "them.wav", "them"}},
                               .Logger = base::SLogger::Text(base::Level::kDebug,
                                                             [&](std::string_view line) {
                                                               std::lock_guard<std::mutex> l(logMu);
                                                               lines.emplace_back(line);
                                                             }),
                               .WriterFactory = factory,
                               .OnEvent = ev.sink()});
  ASSERT_TRUE(s);
  auto ctx = base::Context::Background().WithCancel();
  std::thread feeder([&] {
    while (!me->started() || !them->started()) std::this_thread::sleep_for(1ms);
    // Far more than the queue holds: the failed track must keep taking.
    for (int i = 0; i < 200; ++i) {
      // Each Push must succeed. This holds only if the session keeps taking frames from me after
      // its writer failed.
      ASSERT_TRUE(me->Push(Pcm16(std::vector<int16_t>(160, 1))));
      ASSERT_TRUE(them->Push(Pcm16(std::vector<int16_t>(160, 2))));
    }
    ctx.Cancel();
  });
  base::Error err = (*s)->Run(ctx);
  feeder.join();
  // Run reports me's write failure, even though them ended cleanly.
  EXPECT_EQ(err.message(), "track \"me\": disk on fire");

  // 3 successful writes × 160 frames × 2 bytes = 960 bytes.
  EXPECT_EQ(describedBytes(dir / "me.wav"), 3u * 320);
  EXPECT_EQ(describedBytes(dir / "them.wav"), 200u * 320);
  auto errs = ev.of(EventKind::EventError, "me");
  // The failure is reported once, not once for every block that is dropped after it.
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Err.message(), "disk on fire");
  EXPECT_TRUE(ev.of(EventKind::EventError, "them").empty());

  auto m = readManifest(dir.path());
  EXPECT_EQ(m["tracks"][0]["error"], "disk on fire");
  EXPECT_EQ(m["tracks"][0]["frames_written"], 3 * 160);
  EXPECT_TRUE(m["tracks"][1]["error"].is_null());
  EXPECT_EQ(m["tracks"][1]["frames_written"], 200 * 160);

  std::lock_guard<std::mutex> l(logMu);
  bool logged = false;
  for (const auto& line : lines)
    if (line.find("write frame failed") != std::string::npos && line.find("track=me") != std::string::npos &&
        line.find("disk on fire") != std::string::npos)
      logged = true;
  EXPECT_TRUE(logged);
}

TEST(Session, FlushFailuresAreReportedButDoNotEndTheTrack) {
  TempDir dir;
  PacedSource::Options o{.period = 10ms};
  o.blockFrames = 160;
  // 30 blocks of 10 ms is about 300 ms, which spans several 40 ms flush intervals before the final
  // flush.
  o.maxBlocks = 30;  // then the queue closes
  auto me = std::make_shared<PacedSource>(o);
  auto factory = [](const std::string& path, const Format& f) -> base::Result<std::unique_ptr<Writer>> {
    return std::unique_ptr<Writer>(new NoSyncWriter(TRY(wav::Create(path, f))));
  };
  EventLog ev;
  auto s = Session::New(Config{.Tracks = {{me, dir / "me.wav", "me"}},
                               .FlushInterval = 40ms,
                               .WriterFactory = factory,
                               .OnEvent = ev.sink()});
  ASSERT_TRUE(s);
  // Periodic and final flush failures surface as events only; the close
  // succeeded, so the track itself ended cleanly.
  EXPECT_FALSE((*s)->Run(base::Context::Background()));
  const auto errs = ev.of(EventKind::EventError, "me");
  ASSERT_GE(errs.size(), 2u);
  for (const auto& e : errs) EXPECT_EQ(e.Err.message(), "sync refused");
  EXPECT_GE(ev.of(EventKind::EventFlushed).size(), errs.size() - 1);
  auto m = readManifest(dir.path());
  EXPECT_TRUE(m["tracks"][0]["error"].is_null());
  EXPECT_EQ(m["tracks"][0]["frames_written"], 30 * 160);
  // 30 × 160 frames × 2 bytes = 9600 bytes.
  EXPECT_EQ(describedBytes(dir / "me.wav"), 30u * 320);  // Close still rewrote the header
}

// A disk that takes its time to sync: Flush waits until the test lets it go.
struct SlowDisk {
  std::mutex mu;
  std::condition_variable cv;
  bool syncing = false, released = false;
  void waitSyncing() {
    std::unique_lock<std::mutex> l(mu);
    // Returns once a Flush has begun.
    cv.wait(l, [&] { return syncing; });
  }
  void release() {
    std::lock_guard<std::mutex> l(mu);
    released = true;
    cv.notify_all();
  }
};

class SlowSyncWriter : public Writer {
 public:
  SlowSyncWriter(std::unique_ptr<Writer> inner, SlowDisk& disk) : inner_(std::move(inner)), disk_(disk) {}
  base::Error Close() override { return inner_->Close(); }
  // Holds disk_.mu only around the wait, which releases it. The thread that calls Flush stays
  // blocked here until release() is called.
  base::Error Flush() override {
    std::unique_lock<std::mutex> l(disk_.mu);
    disk_.syncing = true;
    disk_.cv.notify_all();
    disk_.cv.wait(l, [&] { return disk_.released; });
    return inner_->Flush();
  }
  base::Error WriteFrame(const Frame& f) override { return inner_->WriteFrame(f); }

 private:
  std::unique_ptr<Writer> inner_;
  SlowDisk& disk_;
};

TEST(Session, SlowSyncHoldsUpNeitherWritingNorTheSource) {
  TempDir dir;
  // A device queue of two blocks that waits for room: it would block at
  // once if the writer stopped taking frames while the disk syncs.
  auto me = std::make_shared<ManualSource>(ManualSource::Options{.capacity = 2});
  SlowDisk disk;
  auto factory = [&](const std::string& path, const Format& f) -> base::Result<std::unique_ptr<Writer>> {
    return std::unique_ptr<Writer>(new SlowSyncWriter(TRY(wav::Create(path, f)), disk));
  };
  EventLog ev;
  auto s = Session::New(Config{.Tracks = {{me, dir / "me.wav", "me"}},
                               .FlushInterval = 20ms,
                               .WriterFactory = factory,
                               .OnEvent = ev.sink()});
  ASSERT_TRUE(s);
  // Written by the feeder and read only after join.
  bool delivered = true;
  std::thread feeder([&] {
    while (!me->started()) std::this_thread::sleep_for(1ms);
    // Starts feeding only once the first sync is blocked.
    disk.waitSyncing();
    const auto deadline = base::Context::Background().WithTimeout(5s);
    for (int i = 0; i < 50 && delivered; ++i)
      delivered = !me->Frames()->Put(Pcm16(std::vector<int16_t>(160, 3)), deadline);
    // No flush event can be sent while the first sync is still blocked.
    EXPECT_TRUE(ev.of(EventKind::EventFlushed).empty()) << "the first sync is still under way";
    disk.release();
    me->Finish();
  });
  EXPECT_FALSE((*s)->Run(base::Context::Background()));
  feeder.join();
  EXPECT_TRUE(delivered) << "the source was held up by a sync";
  auto m = readManifest(dir.path());
  // All 50 blocks were written even though the first sync was held up: 8000 frames, which is 16000
  // bytes.
  EXPECT_EQ(m["tracks"][0]["frames_written"], 50 * 160);
  EXPECT_EQ(describedBytes(dir / "me.wav"), 50u * 320);
  EXPECT_GE(ev.of(EventKind::EventFlushed).size(), 1u);
}

TEST(Session, RotationFailureEndsOnlyThatTrack) {
  TempDir dir;
  PacedSource::Options o{.period = 10ms};
  o.blockFrames = 160;
  auto me = std::make_shared<PacedSource>(o);
  auto them = std::make_shared<PacedSource>(o);
  auto factory = [&](const std::string& path, const Format& f) -> base::Result<std::unique_ptr<Writer>> {
    // Only the second segment of me fails to open.
    if (path.ends_with("me-002.wav")) return base::Error::New("quota");
    return wav::Create(path, f);
  };
  EventLog ev;
  auto s = Session::New(Config{.Tracks = {{me, dir / "me.wav", "me"}, {them, dir / "them.wav", "them"}},
                               .SegmentDuration = 300ms,
                               .WriterFactory = factory,
                               .OnEvent = ev.sink()});
  ASSERT_TRUE(s);
  // With 300 ms segments, 1.2 s gives them enough time to reach a third segment.
  base::Error err = (*s)->Run(base::Context::Background().WithTimeout(1200ms));
  // Run reports the bare factory error, while the manifest below adds the "segment rotation"
  // prefix.
  EXPECT_EQ(err.message(), "track \"me\": quota");
  EXPECT_FALSE(fs::exists(dir / "me-002.wav"));
  EXPECT_TRUE(fs::exists(dir / "them-003.wav"));
  auto m = readManifest(dir.path());
  EXPECT_EQ(m["tracks"][0]["error"], "segment rotation: quota");
  EXPECT_TRUE(m["tracks"][1]["error"].is_null());
  EXPECT_EQ(ev.of(EventKind::EventError, "me").size(), 1u);
}

TEST(Session, SourceIgnoringCancellationIsClosed) {
  TempDir dir;
  // Its queue closes only when Close is called.
  auto deaf = std::make_shared<ManualSource>(ManualSource::Options{.closeOnCancel = false});
  auto s = Session::New(Config{.Tracks = {{deaf, dir / "me.wav", "me"}}});
  ASSERT_TRUE(s);
  // Run must still return after the timeout, so the session has to close the source itself.
  base::Error err = (*s)->Run(base::Context::Background().WithTimeout(100ms));
  EXPECT_FALSE(err);
  EXPECT_GE(deaf->closeCalls(), 1);
  // The manifest is still written for a source that had to be closed.
  EXPECT_TRUE(fs::exists(dir / "manifest.json"));
}

TEST(Session, NoManifestAcrossFolders) {
  TempDir a, b;
  auto me = std::make_shared<ManualSource>();
  auto them = std::make_shared<ManualSource>();
  auto s = Session::New(Config{.Tracks = {{me, a / "me.wav", "me"}, {them, b / "them.wav", "them"}}});
  ASSERT_TRUE(s);
  // Tracks in different folders still record, but no manifest is written in either folder.
  EXPECT_FALSE((*s)->Run(base::Context::Background().WithTimeout(50ms)));
  EXPECT_TRUE(fs::exists(a / "me.wav"));
  EXPECT_FALSE(fs::exists(a / "manifest.json"));
  EXPECT_FALSE(fs::exists(b / "manifest.json"));
}

}  // namespace
}  // namespace tapedeck

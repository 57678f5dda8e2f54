// The Recorder's state machine over scripted sessions.
#include "record/recorder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/log.h"
#include "base/testing/files.h"
#include "tapedeck/source.h"

namespace record {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The records root of one test.
class TempRoot {
 public:
  fs::path path() const { return dir_.path(); }
  // Lists the entry names directly under the root, one per meeting folder, so tests can check that
  // a failed start leaves none and that racing starts leave exactly one.
  std::vector<std::string> Meetings() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path())) out.push_back(e.path().filename().string());
    return out;
  }

 private:
  base::testing::TempDir dir_{"rech-recorder"};
};

// Parses with exceptions turned off (no callback, `allow_exceptions` false), so a missing or
// malformed manifest yields a discarded value instead of throwing from the parse.
nlohmann::json ReadManifest(const fs::path& dir) {
  std::ifstream f(dir / "manifest.json");
  return nlohmann::json::parse(f, nullptr, false);
}

// A session driven by the test: Run waits for cancellation (or ends by
// itself with `selfEnd`), then optionally waits for `finish` before it
// "finalises" by writing a manifest and returning `result`.
class FakeSession : public SessionRunner, public Peeker, public TrackStatuser, public MicMuter, public FailureReporter {
 public:
  explicit FakeSession(fs::path dir) : dir_(std::move(dir)) {}

  // Signals `running` first so a test can wait until the session is live before peeking or muting.
  // It then blocks until cancellation unless `selfEnd` is set, and `holdFinish` keeps it in the
  // finalising phase until the test opens `finishGate`. A promise can be set only once, so each
  // FakeSession's Run may be called just once.
  base::Error Run(const base::Context& ctx) override {
    running.set_value();
    if (!selfEnd) ctx.Wait();
    if (holdFinish) finishGate.get_future().wait();
    if (writeManifest) {
      // The manifest carries version, a session_id equal to the folder name and an empty track
      // list; tests check that the Recorder adds human_name while keeping these members.
      std::ofstream(dir_ / "manifest.json") << R"({"version": 1, "session_id": ")" << dir_.filename().string()
                                            << R"(", "tracks": []})";
    }
    return result;
  }
  // `me` is fixed at 0.25 and `them` drops from 0.5 to 0 while muted, so a test can see a mute
  // reach the session through Levels.
  PeakLevels Peaks() override { return {0.25, muted ? 0.0 : 0.5}; }
  std::vector<TrackStatus> TrackStatuses() override { return tracks; }
  // The call counter lets a test see that Start applies the requested mute state exactly once,
  // even when it is false.
  void SetMicMuted(bool on) override {
    muted = on;
    muteCalls++;
  }
  bool TrackFailed() override { return trackFailed; }
  // Atomic because the test thread sets it while the Recorder reads it from its own threads.
  std::atomic<bool> trackFailed{false};

  fs::path dir_;
  std::promise<void> running;
  bool selfEnd = false;
  bool holdFinish = false;
  bool writeManifest = true;
  std::promise<void> finishGate;
  base::Error result;
  // By default both tracks report success with no error, which is what makes a plain Stop come out
  // StopComplete.
  std::vector<TrackStatus> tracks{{"me", true, {}, ""}, {"them", true, {}, ""}};
  std::atomic<bool> muted{false};
  std::atomic<int> muteCalls{0};
};

class FakeFactory : public SessionFactory {
 public:
  // The counter is bumped before the failure check, so refused and failing starts are both
  // counted. `configure` runs on each new session before it is returned, so flags are in place
  // before Run starts. `last` keeps the concrete type for the test to reach.
  base::Result<std::shared_ptr<SessionRunner>> NewSession(const fs::path& dir) override {
    calls++;
    if (fail) return fail;
    last = std::make_shared<FakeSession>(dir);
    if (configure) configure(*last);
    return std::shared_ptr<SessionRunner>(last);
  }
  std::atomic<int> calls{0};
  base::Error fail;
  std::function<void(FakeSession&)> configure;
  std::shared_ptr<FakeSession> last;
};

class FakeTab : public TabSession {
 public:
  // Blocks until cancellation and never fails, so a tab meeting ends only through Stop.
  base::Error Run(const base::Context& ctx) override {
    ctx.Wait();
    return {};
  }
  // Records only the track name and byte count, under the mutex, because pushes may come from
  // another thread than the test's reads.
  base::Error Push(std::string_view track, std::vector<uint8_t> pcm) override {
    std::lock_guard<std::mutex> l(mu);
    pushed.emplace_back(std::string(track), pcm.size());
    return {};
  }
  std::mutex mu;
  std::vector<std::pair<std::string, size_t>> pushed;
};

class FakeTabFactory : public TabSessionFactory {
 public:
  // Keeps the rate so a test can check that StartTab passes it through unchanged; the folder path
  // is ignored.
  base::Result<std::shared_ptr<TabSession>> NewTabSession(const fs::path&, int rate) override {
    lastRate = rate;
    last = std::make_shared<FakeTab>();
    return std::shared_ptr<TabSession>(last);
  }
  int lastRate = 0;
  std::shared_ptr<FakeTab> last;
};

struct Fixture {
  TempRoot root;
  std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
  std::unique_ptr<Recorder> rec;
  // Root is always overwritten with the fixture's own temp folder; the shared fake factory is used
  // only when the caller supplied none.
  explicit Fixture(Recorder::Deps extra = {}) {
    extra.Root = root.path();
    if (!extra.Factory) extra.Factory = factory;
    rec = std::make_unique<Recorder>(std::move(extra));
  }
};

// Captures process log lines for the test's lifetime.
class LogCapture {
 public:
  // Installs a sink that appends under a mutex, since Recorder threads log concurrently, and keeps
  // the previous sink so the destructor can put it back.
  LogCapture() {
    prev_ = base::SetLogSink([this](std::string_view line) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { base::SetLogSink(prev_); }
  // Joins the lines with newlines so tests can match a substring anywhere in the log.
  std::string All() {
    std::lock_guard<std::mutex> l(mu_);
    std::string out;
    for (const auto& s : lines_) out += s + "\n";
    return out;
  }

 private:
  base::LogSink prev_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(Recorder, RecordsOneMeetingFromStartToStop) {
  Fixture f;
  Recorder& r = *f.rec;
  EXPECT_EQ(r.Levels().elapsedMs, 0);
  EXPECT_FALSE(r.Recording());

  auto name = r.Start("  Планёрка \t команды  ");
  ASSERT_TRUE(name) << name.error().message();
  // Folder names are a date, hours and minutes, then four hex digits.
  EXPECT_THAT(*name, ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}-[0-9]{2}_[0-9a-f]{4}"));
  struct stat st {};
  ASSERT_EQ(::stat((f.root.path() / *name).c_str(), &st), 0);
  // Only the permission bits are compared: the meeting folder must be private to its owner.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(r.Recording());
  EXPECT_EQ(r.CurrentName(), *name);
  EXPECT_EQ(f.factory->last->muteCalls.load(), 1) << "the start applies the requested mute state";
  EXPECT_FALSE(f.factory->last->muted);

  // Waiting for Run makes sure the mute below reaches a live session rather than only the
  // requested start state.
  f.factory->last->running.get_future().wait();
  ASSERT_FALSE(r.SetMicMuted(true));
  EXPECT_TRUE(r.MicMuted());
  EXPECT_TRUE(f.factory->last->muted);
  LevelsSnapshot lv = r.Levels();
  EXPECT_EQ(lv.me, 0.25);
  EXPECT_EQ(lv.them, 0.0);
  EXPECT_GE(lv.elapsedMs, 0);
  EXPECT_FALSE(lv.failed);
  // An ordinary meeting refuses tab audio even while recording.
  EXPECT_EQ(r.PushTab("me", {0, 0}), ErrNotTabRecording) << "not a tab meeting";

  auto res = r.Stop();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Outcome, StopComplete);
  ASSERT_EQ(res->Tracks.size(), 2u);
  EXPECT_EQ(res->Tracks[0].Reason, "");
  EXPECT_EQ(res->Tracks[1].Reason, "");
  auto m = ReadManifest(f.root.path() / *name);
  EXPECT_EQ(m.value("human_name", "?"), "Планёрка команды");
  EXPECT_EQ(m.value("version", 0), 1) << "the session's members are kept";

  // After Stop every accessor returns to its idle value, mute included.
  EXPECT_FALSE(r.Recording());
  EXPECT_EQ(r.CurrentName(), "");
  EXPECT_FALSE(r.MicMuted());
  lv = r.Levels();
  EXPECT_EQ(lv.me, 0);
  EXPECT_EQ(lv.elapsedMs, 0);
  EXPECT_FALSE(lv.failed);

  EXPECT_EQ(r.Stop().error(), ErrNotRecording);
  EXPECT_EQ(r.SetMicMuted(true), ErrNotRecording);
  EXPECT_EQ(r.PushTab("me", {}), ErrNotTabRecording);

  // A new meeting may start at once.
  auto again = r.Start("");
  // An empty name is still written to the manifest, as an empty string.
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *name);
  ASSERT_TRUE(r.Stop());
  EXPECT_EQ(ReadManifest(f.root.path() / *again).value("human_name", "?"), "") << "written even when empty";
}

TEST(Recorder, ConcurrentStartsLetOneThrough) {
  Fixture f;
  constexpr int kThreads = 8;
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> ts;
  std::promise<void> go;
  // Shared so all eight threads wait on one future and call Start as close together as possible.
  auto goF = go.get_future().share();
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&] {
      goF.wait();
      auto n = f.rec->Start("x");
      // A start failing with any other error falls into neither counter, so the two checks below
      // catch it too.
      if (n) ok++;
      else if (n.error() == ErrAlreadyRecording) refused++;
    });
  }
  go.set_value();
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(refused.load(), kThreads - 1);
  // One factory call proves losing starts are refused before any session or folder is made.
  EXPECT_EQ(f.factory->calls.load(), 1);
  EXPECT_EQ(f.root.Meetings().size(), 1u);
  ASSERT_TRUE(f.rec->Stop());
}

TEST(Recorder, StoppingKeepsTheMeetingUntilFinalisedAndTakesTheLatestName) {
  Fixture f;
  // Holding finish keeps Stop inside finalisation until the gate is opened below.
  f.factory->configure = [](FakeSession& s) { s.holdFinish = true; };
  auto name = f.rec->Start("первое");
  ASSERT_TRUE(name);
  auto session = f.factory->last;
  session->running.get_future().wait();

  // Stop runs on another thread because it blocks until the session finalises. Polling Recording
  // until it turns false shows that Stop has begun.
  auto stopped = std::async(std::launch::async, [&] { return f.rec->Stop(); });
  while (f.rec->Recording()) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(f.rec->Start("второе").error(), ErrAlreadyRecording);
  EXPECT_EQ(f.rec->CurrentName(), *name);
  // A name for another meeting must be ignored; only the current meeting's rename reaches its
  // manifest.
  f.rec->SetHumanName("2020-01-01_00-00_abcd", "чужое");
  f.rec->SetHumanName(*name, "переименовано");
  session->finishGate.set_value();
  auto res = stopped.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Outcome, StopComplete);
  EXPECT_EQ(ReadManifest(f.root.path() / *name).value("human_name", "?"), "переименовано");
  // Cleared so the next session does not hold its finish; a start goes through once finalisation
  // has ended.
  f.factory->configure = nullptr;
  EXPECT_TRUE(f.rec->Start("третье"));
}

// A quit that arrives while the page's stop is still finalising the files
// waits for them: Finish returns only after the session has finished.
TEST(Recorder, FinishWaitsForAStopUnderWay) {
  // Busy stays true through both recording and finalising, which is what Finish waits on.
  Fixture f;
  f.factory->configure = [](FakeSession& s) { s.holdFinish = true; };
  auto name = f.rec->Start("планёрка");
  ASSERT_TRUE(name);
  auto session = f.factory->last;
  session->running.get_future().wait();
  EXPECT_TRUE(f.rec->Busy());

  auto stopped = std::async(std::launch::async, [&] { return f.rec->Stop(); });
  while (f.rec->Recording()) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(f.rec->Busy()) << "not recording any more, but still finalising";
  std::atomic<bool> finished{false};
  auto quit = std::async(std::launch::async, [&] {
    f.rec->Finish();
    finished = true;
    // What the process would leave behind if it ended now.
    return ReadManifest(f.root.path() / *name);
  });
  // The 100 ms timeout shows Finish is still blocked on the held session.
  EXPECT_EQ(quit.wait_for(100ms), std::future_status::timeout);
  EXPECT_FALSE(finished);
  session->finishGate.set_value();
  auto m = quit.get();
  // The manifest read right after Finish returns already holds both the session's members and the
  // meeting's name.
  EXPECT_EQ(m.value("session_id", ""), *name) << "the session's manifest is on disk";
  EXPECT_EQ(m.value("human_name", ""), "планёрка");
  EXPECT_FALSE(f.rec->Busy());
  ASSERT_TRUE(stopped.get());

  // While recording, Finish is a stop; while idle it returns at once.
  f.factory->configure = nullptr;
  // While recording, Finish acts as a stop; called again while idle, it returns at once.
  ASSERT_TRUE(f.rec->Start(""));
  f.rec->Finish();
  EXPECT_FALSE(f.rec->Recording());
  EXPECT_FALSE(f.rec->Busy());
  f.rec->Finish();
}

// One track failing while the other records lights the fault lamp at
// once; a nearly full disk is said before and during a recording.
TEST(Recorder, TrackFailureAndLowDiskShowWhileRecording) {
  Fixture f;
  ASSERT_TRUE(f.rec->Start(""));
  f.factory->last->running.get_future().wait();
  EXPECT_FALSE(f.rec->Levels().failed);
  // The failure shows in Levels while Recording stays true; the recording is not ended by it.
  f.factory->last->trackFailed = true;
  EXPECT_TRUE(f.rec->Levels().failed);
  EXPECT_TRUE(f.rec->Recording());
  ASSERT_TRUE(f.rec->Stop());
  EXPECT_FALSE(f.rec->Levels().failed);

  // The root need not exist yet: its nearest existing parent's disk counts.
  const fs::path notYet = f.root.path() / "a" / "b";
  // Asking for zero bytes never warns, even for a root that does not exist yet.
  EXPECT_EQ(FreeSpaceWarning(notYet, 0), "");
  // 2^62 bytes exceeds any disk, forcing the warning text with both sizes in megabytes.
  EXPECT_THAT(FreeSpaceWarning(notYet, uint64_t(1) << 62),
              ::testing::MatchesRegex("мало места на диске для записей: свободно [0-9]+ МБ, "
                                      "десять минут записи занимают около [0-9]+ МБ"));
  // Levels carries the same warning that FreeSpaceWarning gives for the root with its default
  // argument.
  EXPECT_EQ(f.rec->Levels().warning, FreeSpaceWarning(f.root.path()));
}

TEST(Recorder, FailedStartsLeaveNoMeetingFolder) {
  struct Case {
    const char* name;
    base::Error factoryErr;
    journal::RandomSource random;
    std::string wantPrefix;
  };
  // The first case leaves Random empty, as in a default Deps. The second fails while generating
  // the folder name, before any folder exists.
  const Case cases[] = {
      {"session cannot be created", base::Error::New("boom"), nullptr, "инициализация сессии: boom"},
      {"random source fails", {},
       [](std::span<uint8_t>) { return base::Error::New("no entropy"); }, "генерация имени встречи: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder::Deps d;
    d.Random = c.random;
    Fixture f(d);
    // Set after the Fixture is built; the factory is consulted only when Start runs.
    f.factory->fail = c.factoryErr;
    auto n = f.rec->Start("x");
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().message().starts_with(c.wantPrefix)) << n.error().message();
    EXPECT_TRUE(f.root.Meetings().empty());
    EXPECT_FALSE(f.rec->Recording());
    EXPECT_EQ(f.rec->CurrentName(), "");
    // Nothing is stuck: the next start goes through.
    f.factory->fail = {};
    Recorder::Deps ok;
    ok.Root = f.root.path();
    ok.Factory = f.factory;
    // A second Recorder on the same root and factory must start normally after the refused start.
    Recorder r2(ok);
    EXPECT_TRUE(r2.Start("y"));
  }
  Fixture nf;
  nf.factory->fail = {};
  {
    Recorder::Deps d;
    // The root is a regular file, so making the meeting folder under it fails and the error
    // carries the folder-creation prefix.
    d.Root = nf.root.path() / "file";
    std::ofstream(nf.root.path() / "file") << "x";
    d.Factory = nf.factory;
    Recorder r(d);
    auto n = r.Start("x");
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().message().starts_with("создание папки встречи: ")) << n.error().message();
  }
}

TEST(Recorder, SessionThatCannotStartReportsFailedThenStopFailed) {
  LogCapture logs;
  Fixture f;
  // The session ends by itself with a wrapped permission error, writes no manifest and reports no
  // tracks.
  f.factory->configure = [](FakeSession& s) {
    s.selfEnd = true;
    s.writeManifest = false;
    s.result = base::Errorf("session: start \"me\": {}", tapedeck::ErrPermissionDenied);
    s.tracks.clear();
  };
  auto name = f.rec->Start("звонок");
  // Polling Levels shows the failure is reported while the meeting still counts as recording,
  // before any Stop.
  ASSERT_TRUE(name) << "the start itself succeeds";
  while (!f.rec->Levels().failed) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(f.rec->Recording());
  EXPECT_THAT(logs.All(), ::testing::HasSubstr("запись " + *name + ": Run завершился с ошибкой до Stop: session: start"));

  auto res = f.rec->Stop();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Outcome, StopFailed);
  EXPECT_EQ(res->Summary(), "запись не удалась: причина неизвестна");
  auto m = ReadManifest(f.root.path() / *name);
  // With no session manifest, the Recorder writes one holding only the name.
  EXPECT_EQ(m, nlohmann::json({{"human_name", "звонок"}}));
  EXPECT_THAT(logs.All(), ::testing::HasSubstr("Stop, Run завершился с ошибкой"));
}

TEST(Recorder, TabMeetings) {
  {
    Fixture f;
    // Without a tab factory, StartTab is refused before any folder is made.
    EXPECT_EQ(f.rec->StartTab("x", 48000).error(), ErrTabUnavailable);
    EXPECT_TRUE(f.root.Meetings().empty());
  }
  auto tabs = std::make_shared<FakeTabFactory>();
  Recorder::Deps d;
  d.Tab = tabs;
  Fixture f(d);
  ASSERT_TRUE(f.rec->StartTab("вкладка", 44100));
  EXPECT_EQ(tabs->lastRate, 44100);
  // A tab meeting never asks the ordinary session factory.
  EXPECT_EQ(f.factory->calls.load(), 0);
  EXPECT_FALSE(f.rec->PushTab("them", std::vector<uint8_t>(8)));
  EXPECT_EQ(tabs->last->pushed.size(), 1u);
  // FakeTab implements neither Peeker nor MicMuter, so levels read zero while the mute state is
  // still kept by the Recorder.
  EXPECT_EQ(f.rec->Levels().me, 0) << "a session without Peaks reads zero";
  EXPECT_FALSE(f.rec->SetMicMuted(true)) << "a session without mute still remembers it";
  EXPECT_TRUE(f.rec->MicMuted());
  auto res = f.rec->Stop();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Outcome, StopComplete);
  // Without a TrackStatuser the stop result has no tracks, yet the outcome is complete.
  EXPECT_TRUE(res->Tracks.empty());
  EXPECT_EQ(f.rec->PushTab("them", {}), ErrNotTabRecording);
}

TEST(Recorder, ClipboardGrabberRunsBesideTheSession) {
  struct Clips : ClipGrabber {
    // Sleeping after cancellation means `returned` is true only if Stop waited for the grabber to
    // return.
    void Run(const base::Context& ctx, const fs::path& dir) override {
      seen = dir;
      ctx.Wait();
      std::this_thread::sleep_for(20ms);
      returned = true;
    }
    fs::path seen;
    std::atomic<bool> returned{false};
  };
  auto clips = std::make_shared<Clips>();
  Recorder::Deps d;
  d.Clips = clips;
  Fixture f(d);
  // The start option sets the session's mute before recording begins.
  auto name = f.rec->StartWith("", StartOptions{.MicMuted = true});
  ASSERT_TRUE(name);
  EXPECT_TRUE(f.factory->last->muted);
  EXPECT_TRUE(f.rec->MicMuted());
  ASSERT_TRUE(f.rec->Stop());
  EXPECT_TRUE(clips->returned) << "Stop waits for the grabber";
  EXPECT_EQ(clips->seen, f.root.path() / *name);
}

// ---- Stop results ----------------------------------------------------------

struct StaticTracks : TrackStatuser {
  // Returns a fixed list, letting buildStopResult be tested without a session.
  std::vector<TrackStatus> t;
  std::vector<TrackStatus> TrackStatuses() override { return t; }
};

// Outcomes are decided from the tracks: with no tracker, a run error alone decides Complete or
// Failed. When at least one track recorded, any error gives Partial; when none recorded and there
// is an error, Failed. A session error with no track errors, as in "session error, no track
// error", supplies the reason itself.
TEST(StopResult, OutcomesReasonsAndSummary) {
  const base::Error stall = base::Errorf("{}: кадров нет дольше 3s", tapedeck::ErrDeviceDisconnected);
  const base::Error other = base::Error::New("track \"me\": wav: write frame: no space");
  struct Case {
    const char* name;
    base::Error runErr;
    bool tracker;
    std::vector<TrackStatus> tracks;
    StopOutcome want;
    std::string summary;
  };
  const Case cases[] = {
      {"no tracker, clean", {}, false, {}, StopComplete, "запись не удалась: ни одна дорожка не записала данных"},
      {"no tracker, failed", other, false, {}, StopFailed, "запись не удалась: ни одна дорожка не записала данных"},
      {"both recorded", {}, true, {{"me", true, {}, ""}, {"them", true, {}, ""}}, StopComplete,
       "запись не удалась: ни одна дорожка не записала данных"},
      {"watchdog on them", stall, true, {{"me", true, {}, ""}, {"them", true, stall, ""}}, StopPartial,
       "запись не удалась: them: устройство отключилось"},
      {"both failed, nothing recorded", base::Join({stall, other}), true,
       {{"me", false, other, ""}, {"them", false, stall, ""}}, StopFailed,
       "запись не удалась: me: причина неизвестна; them: устройство отключилось"},
      {"session error, no track error", stall, true, {{"me", false, {}, ""}, {"them", false, {}, ""}}, StopFailed,
       "запись не удалась: устройство отключилось"},
      {"session error, one track recorded", other, true, {{"me", true, {}, ""}, {"them", false, {}, ""}},
       StopPartial, "запись не удалась: причина неизвестна"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StaticTracks st;
    st.t = c.tracks;
    // A null tracker stands for a session without track statuses; the result then has as many
    // tracks as the list, which is none.
    StopResult r = buildStopResult(c.runErr, c.tracker ? &st : nullptr);
    EXPECT_EQ(r.Outcome, c.want);
    EXPECT_EQ(r.Summary(), c.summary);
    EXPECT_EQ(r.Tracks.size(), c.tracks.size());
  }
}

}  // namespace
}  // namespace record

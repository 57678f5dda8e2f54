// Browser-tab sessions: rate bounds, chunk rules, queue limits, mute and a
// track the page never feeds.
#include "record/tab.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <cstring>
#include <thread>

#include "base/testing/files.h"
#include "base/testing/log_lines.h"
#include "record/recorder.h"
#include "tapedeck/testing/fake_source.h"

namespace record::tab {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using base::testing::TempDir;

// Reads a file as raw bytes so a WAV can be compared with the pushed chunks byte for byte.
std::vector<uint8_t> Bytes(const fs::path& p) {
  const std::string text = base::testing::ReadText(p);
  return {text.begin(), text.end()};
}

// Two bytes per sample in host byte order, counting up from `start`. For example, Ramp(2, 100)
// holds samples 100 and 101 in four bytes. Distinct values make any dropped, reordered or altered
// sample visible.
std::vector<uint8_t> Ramp(size_t samples, int16_t start) {
  std::vector<uint8_t> out(samples * 2);
  for (size_t i = 0; i < samples; ++i) {
    int16_t v = static_cast<int16_t>(start + static_cast<int16_t>(i));
    std::memcpy(&out[i * 2], &v, 2);
  }
  return out;
}

// Runs a tab session, hands it to `feed`, cancels and returns Run's error.
base::Error RunSession(const std::shared_ptr<TabSession>& s, const std::function<void(TabSession&)>& feed) {
  // Run blocks until cancelled, so it runs on its own thread while `feed` pushes from this one.
  // Joining before returning makes runErr's write visible here.
  auto ctx = base::Context::Background().WithCancel();
  base::Error runErr;
  std::thread run([&] { runErr = s->Run(ctx); });
  feed(*s);
  ctx.Cancel();
  run.join();
  return runErr;
}

TEST(TabFactory, RateBounds) {
  struct Case {
    int rate;
    std::string err;
  };
  // Both ends of the range are accepted, and one step past either end is refused with a message
  // naming the rate.
  const Case cases[] = {
      {7999, "частота 7999 вне 8000..192000"}, {192001, "частота 192001 вне 8000..192000"},
      {8000, ""}, {192000, ""}, {16000, ""}, {48000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    TempDir dir;
    auto s = Factory().NewTabSession(dir.path(), c.rate);
    if (!c.err.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.err);
    } else {
      EXPECT_TRUE(s) << s.error().message();
    }
  }
}

// Waits until `file` holds `bytes` of audio: cancelling earlier would drop
// frames still on their way through the chain.
void WaitForAudio(const fs::path& file, size_t bytes) {
  // 2000 tries 5 ms apart give about ten seconds before the test fails instead of hanging.
  for (int i = 0; i < 2000; ++i) {
    std::error_code ec;
    // The first 76 bytes of each file come before the audio, as these tests read them. A file_size
    // error returns the all-ones value, which alone would pass the size test, hence the check of
    // ec.
    if (fs::file_size(file, ec) >= 76 + bytes && !ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << file << " did not get " << bytes << " bytes";
}

TEST(TabSession, SixteenKilohertzIsWrittenAsPushedAndOtherRatesAreResampled) {
  // 4800 samples in 9600 bytes. At 48 kHz they are expected to become a third as many bytes, 3200,
  // as written at 16 kHz.
  const auto chunk = Ramp(4800, 100);
  for (int rate : {16000, 48000}) {
    SCOPED_TRACE(rate);
    TempDir dir;
    auto s = Factory().NewTabSession(dir.path(), rate);
    ASSERT_TRUE(s);
    base::Error err = RunSession(*s, [&](TabSession& t) {
      EXPECT_FALSE(t.Push("them", chunk));
      EXPECT_FALSE(t.Push("them", {})) << "an empty chunk is accepted";
      // At 48 kHz the resampler keeps back the last input frame.
      WaitForAudio(fs::path(dir.path()) / "them.wav", rate == 16000 ? chunk.size() : chunk.size() / 3);
    });
    EXPECT_FALSE(err) << err.message();
    auto them = Bytes(fs::path(dir.path()) / "them.wav");
    ASSERT_GE(them.size(), 76u);
    std::vector<uint8_t> audio(them.begin() + 76, them.end());
    if (rate == 16000) {
      EXPECT_EQ(audio, chunk) << "no resampler at the target rate";
    } else {
      EXPECT_EQ(audio.size(), chunk.size() / 3);
    }
    // Nothing is pushed to me, so its file holds only the 76 bytes before the audio.
    EXPECT_EQ(Bytes(fs::path(dir.path()) / "me.wav").size(), 76u);
  }
}

TEST(TabSession, ChunkRules) {
  TempDir dir;
  auto s = Factory().NewTabSession(dir.path(), 16000);
  ASSERT_TRUE(s);
  // An even-length chunk isolates the track-name check, and a known track isolates the odd-length
  // check.
  EXPECT_EQ((*s)->Push("left", {0, 0}), ErrUnknownTrack);
  EXPECT_EQ((*s)->Push("me", {1, 2, 3}), ErrOddLength);
  EXPECT_EQ(ErrOddLength.message(), "длина куска не кратна сэмплу Int16");
  EXPECT_EQ(ErrUnknownTrack.message(), "дорожка не me и не them");
}

TEST(PushSource, HoldsSixtyFourChunksBesidesTheOneInHand) {
  PushSource src(16000);
  auto ctx = base::Context::Background().WithCancel();
  ASSERT_FALSE(src.Start(ctx));
  // The rate as given, one channel and 16-bit samples.
  EXPECT_EQ(src.Format(), (tapedeck::Format{16000, 1, 16, false}));
  // The pump takes this first chunk and holds it while nobody reads Frames(), so queued() returns
  // to zero. Only then do queueChunks more fit before the next push gets ErrQueueFull.
  ASSERT_FALSE(src.push(Ramp(10, 0)));
  while (src.queued() != 0) std::this_thread::sleep_for(1ms);  // the pump holds it, nobody takes
  for (size_t i = 0; i < queueChunks; ++i) ASSERT_FALSE(src.push(Ramp(10, 0))) << i;
  base::Error full = src.push(Ramp(10, 0));
  EXPECT_EQ(full, ErrQueueFull);
  EXPECT_EQ(full.message(), "очередь кусков переполнена");

  // The consumer takes the held chunk; then the queue has room for one.
  tapedeck::Frame f;
  ASSERT_EQ(src.Frames()->Take(f), base::TakeStatus::kOk);
  // A 20-byte chunk of mono 16-bit samples is 10 frames.
  EXPECT_EQ(f.NumFrames, 10);
  while (src.queued() == queueChunks) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(src.push(Ramp(10, 0)));

  src.Close();
  // After Close even an empty chunk gets ErrEnded, so the end is checked before the chunk.
  EXPECT_EQ(src.push({}), ErrEnded);
  ctx.Cancel();
  while (src.Frames()->Take(f) == base::TakeStatus::kOk) {
  }
  EXPECT_TRUE(src.Frames()->closed()) << "queued chunks are dropped at cancellation";
}

TEST(TabSession, MuteSilencesMeOnly) {
  TempDir dir;
  auto s = Factory().NewTabSession(dir.path(), 16000);
  ASSERT_TRUE(s);
  // Muting is reached by casting the session to MicMuter, not through the TabSession interface.
  auto* muter = dynamic_cast<MicMuter*>(s->get());
  ASSERT_NE(muter, nullptr);
  const auto chunk = Ramp(1600, 1000);
  RunSession(*s, [&](TabSession& t) {
    muter->SetMicMuted(true);
    EXPECT_FALSE(t.Push("me", chunk));
    EXPECT_FALSE(t.Push("them", chunk));
    WaitForAudio(fs::path(dir.path()) / "me.wav", chunk.size());
    WaitForAudio(fs::path(dir.path()) / "them.wav", chunk.size());
  });
  auto me = Bytes(fs::path(dir.path()) / "me.wav");
  auto them = Bytes(fs::path(dir.path()) / "them.wav");
  ASSERT_EQ(me.size(), 76 + chunk.size());
  // Muting keeps the sample count but zeroes it: me.wav grows by the full chunk of zeros while
  // them.wav keeps the chunk as pushed.
  EXPECT_EQ(std::vector<uint8_t>(me.begin() + 76, me.end()), std::vector<uint8_t>(chunk.size(), 0));
  EXPECT_EQ(std::vector<uint8_t>(them.begin() + 76, them.end()), chunk);
}

TEST(TabRecording, UnfedTrackStallsAndTheStopIsPartial) {
  TempDir root;
  Recorder::Deps d;
  d.Root = root.path();
  d.Tab = std::make_shared<Factory>();
  Recorder rec(d);
  auto name = rec.StartTab("вкладка", 48000);
  ASSERT_TRUE(name) << name.error().message();
  // The page sends only the microphone, four chunks a second.
  for (int i = 0; i < 18; ++i) {
    // 12288 samples are 0.256 s at 48 kHz. Eighteen rounds 250 ms apart span about 4.5 s with
    // nothing ever pushed to them.
    ASSERT_FALSE(rec.PushTab("me", Ramp(12288, 0)));
    std::this_thread::sleep_for(250ms);
  }
  // A burst right before the stop: whatever the pump has not taken is dropped.
  for (int i = 0; i < 20; ++i) (void)rec.PushTab("me", Ramp(12288, 0));
  auto res = rec.Stop();
  ASSERT_TRUE(res);
  // Partial because me was recorded and them was not, as the next lines check.
  EXPECT_EQ(res->Outcome, StopPartial);
  ASSERT_EQ(res->Tracks.size(), 2u);
  EXPECT_TRUE(res->Tracks[0].Recorded);
  EXPECT_FALSE(res->Tracks[1].Recorded);
  EXPECT_EQ(res->Summary(), "запись не удалась: them: устройство отключилось");
  // The unfed track keeps only the 76 bytes before any audio.
  EXPECT_EQ(fs::file_size(fs::path(root.path()) / *name / "them.wav"), 76u);
  // After Stop no tab recording is running, so even an empty push is refused.
  EXPECT_EQ(rec.PushTab("me", {}), ErrNotTabRecording);
}

}  // namespace
}  // namespace record::tab

namespace record {
namespace {

// The disk fills up in the middle of a recording: the page's fault lamp
// lights while the recording still runs, and the log names the track.
TEST(TabRecording, FullDiskShowsAtOnce) {
  base::testing::TempDir root;
  Recorder rec({.Root = root.path(), .Factory = nullptr, .Tab = std::make_shared<tab::Factory>()});
  base::testing::LogLines log;
  auto name = rec.StartTab("", 16000);
  ASSERT_TRUE(name);
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Writing past RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process. Ignored, it turns
  // into a failed write instead.
  auto oldSig = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 64 * 1024;  // no file grows past this
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Each push is 3200 bytes, so about 21 pushes cross 64 KiB; the loop stops as soon as the
  // failure shows.
  for (int i = 0; i < 200 && !rec.Levels().failed; ++i) {
    (void)rec.PushTab("me", tab::Ramp(1600, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldSig);
  EXPECT_TRUE(rec.Levels().failed);
  // A failed track lights the lamp without ending the recording.
  EXPECT_TRUE(rec.Recording());
  bool named = false;
  for (const auto& l : log.get()) named = named || l.starts_with("запись: сбой дорожки me: wav: write frame: ");
  EXPECT_TRUE(named) << ::testing::PrintToString(log.get());
  ASSERT_TRUE(rec.Stop());
}

}  // namespace
}  // namespace record

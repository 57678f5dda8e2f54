/*
 * Tests the record filters that wrap a tapedeck source: the muter, the level watcher and the
 * watchdog. Each filter is started over a fake inner source. Frames are pushed into the inner
 * source and taken from the filter's own queue, so data goes from the inner queue through the
 * filter's pump into the filter's queue. The muter zeroes data while a shared flag is set, and the
 * watcher stores each frame's level in a shared cell. The watchdog closes its queue with a
 * device-disconnected error once frames stop for a threshold. The last tests stack resampler,
 * muter, watcher and watchdog inside a tapedeck session and check the error, drop counts, manifest
 * and log end to end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/testing/files.h"
#include "record/mute.h"
#include "record/peak.h"
#include "record/watchdog.h"
#include "tapedeck/resample.h"
#include "tapedeck/session.h"
#include "tapedeck/testing/fake_source.h"

namespace record {
namespace {

using tapedeck::Frame;
using tapedeck::testing::DroppingSource;
using tapedeck::testing::ManualSource;
using tapedeck::testing::Pcm16;
using namespace std::chrono_literals;

// Gives the exact bytes a Pcm16 frame carries, so expected frame data can be compared byte for
// byte.
std::vector<uint8_t> pcm16Bytes(std::vector<int16_t> s) { return Pcm16(s).Data; }

// Copies the floats' in-memory bytes, 4 per sample, giving 32-bit float PCM in host byte order.
std::vector<uint8_t> floatBytes(std::vector<float> v) {
  std::vector<uint8_t> b(v.size() * 4);
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

TEST(Level, OfPCM) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    int bits;
    bool isFloat;
    double want;
    double tol;
  };
  // Worked values: 33/32768 is about 0.001 RMS, which sits at the bottom of the window; 0.0316 is
  // 10^-1.5, halfway between 0.001 and 1 on a log scale, so it maps to 0.5. In the partial-sample
  // case, bytes 0x00 0x80 read as -32768 and give exactly 1.
  const Case cases[] = {
      {"full scale negative", pcm16Bytes({-32768, -32768, -32768}), 16, false, 1, 0},
      {"full scale positive", pcm16Bytes({32767, -32767, 32767}), 16, false, 0.99999, 0.00001},
      {"about -60 dBFS", pcm16Bytes({33, -33, 33, -33}), 16, false, 0.001, 0.001},
      {"silence", pcm16Bytes({0, 0, 0, 0}), 16, false, 0, 0},
      {"-30 dBFS float", floatBytes({0.0316f, 0.0316f}), 32, true, 0.5, 0.001},
      {"empty", {}, 16, false, 0, 0},
      {"24-bit integer", std::vector<uint8_t>(9, 0x7f), 24, false, 0, 0},
      {"8-bit integer", std::vector<uint8_t>(9, 0x7f), 8, false, 0, 0},
      {"16-bit float", std::vector<uint8_t>(8, 0x7f), 16, true, 0, 0},
      {"32-bit integer", std::vector<uint8_t>(8, 0x7f), 32, false, 0, 0},
      // The dangling byte of a partial sample is ignored, not read.
      {"partial sample", {0x00, 0x80, 0x7f}, 16, false, 1, 0},
      {"only a partial sample", {0x7f}, 16, false, 0, 0},
  };
  // Besides matching, every case must stay inside 0..1.
  for (const auto& c : cases) {
    double got = OfPCM(c.data, 1, c.bits, c.isFloat);
    EXPECT_NEAR(got, c.want, c.tol) << c.name;
    EXPECT_GE(got, 0) << c.name;
    EXPECT_LE(got, 1) << c.name;
    // Channel count pools everything and changes nothing.
    EXPECT_EQ(OfPCM(c.data, 2, c.bits, c.isFloat), got) << c.name;
  }
  // A lone 32767 is one step short of full scale, so its level stays below 1; only -32768 reaches
  // exactly 1.
  EXPECT_LT(OfPCM(pcm16Bytes({32767}), 1, 16, false), 1.0);
}

TEST(Level, DbWindow) {
  const std::pair<double, double> cases[] = {
      {0, 0}, {-1, 0}, {NAN, 0}, {1e-9, 0}, {0.001, 0}, {std::pow(10, -1.5), 0.5}, {1, 1}, {4, 1},
  };
  for (auto [rms, want] : cases) EXPECT_NEAR(dbWindow(rms), want, 1e-12) << rms;
}

// 0.625 is exact in binary, so a lossless cell must give it back equal, not just near.
TEST(Level, CellRoundTrip) {
  LevelCell cell{0};
  StoreLevel(cell, 0.625);
  EXPECT_EQ(LoadLevel(cell), 0.625);
}

// Blocks for one frame from the source's queue and fails the test unless the take returned kOk.
Frame take(tapedeck::Source& s) {
  Frame f;
  EXPECT_EQ(s.Frames()->Take(f), base::TakeStatus::kOk);
  return f;
}

// The format passes through. While the flag is set, each frame's data becomes zeros of the same
// length, and its frame count and timestamp are kept.
TEST(Muter, SilencesBetweenFrameBoundaries) {
  auto inner = std::make_shared<ManualSource>();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto m = NewMuter(inner, flag);
  ASSERT_FALSE(m->Start(base::Context::Background()));
  EXPECT_EQ(m->Format(), inner->Format());

  const std::vector<int16_t> voice{100, -200, 300};
  inner->Push(Pcm16(voice));
  Frame a = take(*m);
  EXPECT_EQ(a.Data, pcm16Bytes(voice));

  // The flag is set between frames, so it applies from the next frame on: three 16-bit samples
  // become 6 zero bytes.
  flag->store(true);
  Frame sent = Pcm16(voice);
  const auto stamp = sent.Timestamp.Mono;
  inner->Push(std::move(sent));
  Frame b = take(*m);
  EXPECT_EQ(b.Data, std::vector<uint8_t>(6, 0));
  EXPECT_EQ(b.NumFrames, 3);
  EXPECT_EQ(b.Timestamp.Mono, stamp);

  flag->store(false);
  inner->Push(Pcm16(voice));
  EXPECT_EQ(take(*m).Data, pcm16Bytes(voice));

  // Once the inner source ends with an error, the muter's queue closes and Err hands on that same
  // error.
  inner->Finish(tapedeck::ErrDeviceDisconnected);
  Frame f;
  EXPECT_EQ(m->Frames()->Take(f), base::TakeStatus::kClosed);
  EXPECT_EQ(m->Err(), tapedeck::ErrDeviceDisconnected);
}

// The cell holds the level of the last frame passed on: two full-scale -32768 samples give 1.0,
// and silence then gives 0.0.
TEST(Watcher, PublishesLevelPerFrame) {
  auto inner = std::make_shared<ManualSource>();
  auto cell = std::make_shared<LevelCell>(0);
  auto w = NewWatcher(inner, cell);
  ASSERT_FALSE(w->Start(base::Context::Background()));
  inner->Push(Pcm16({-32768, -32768}));
  EXPECT_EQ(take(*w).NumFrames, 2);
  EXPECT_EQ(LoadLevel(*cell), 1.0);
  inner->Push(Pcm16({0, 0}));
  take(*w);
  EXPECT_EQ(LoadLevel(*cell), 0.0);

  // Without a cell the frames still flow.
  auto inner2 = std::make_shared<ManualSource>();
  // A null cell is accepted; the watcher then only passes frames on.
  auto w2 = NewWatcher(inner2, nullptr);
  ASSERT_FALSE(w2->Start(base::Context::Background()));
  inner2->Push(Pcm16({5}));
  EXPECT_EQ(take(*w2).NumFrames, 1);
}

// A filter let go while audio is still waiting for it: its pump goes on
// through the waiting frames until it is joined, and the filter's own part
// must still be there for them (the pump ran into a half-destroyed filter
// and the program ended with "pure virtual method called").
TEST(Filters, LetGoWithFramesWaiting) {
  // Each case builds a different filter over the same kind of inner source, so one body checks all
  // three.
  const struct {
    const char* name;
    std::function<std::shared_ptr<tapedeck::Source>(std::shared_ptr<tapedeck::Source>)> make;
  } cases[] = {
      {"muter", [](auto in) { return NewMuter(in, std::make_shared<std::atomic<bool>>(true)); }},
      {"level watcher", [](auto in) { return NewWatcher(in, std::make_shared<LevelCell>(0)); }},
      {"resampler", [](auto in) { return tapedeck::NewResamplingSource(in, 48000); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 20; ++round) {
      // A capacity of 64 holds all 64 frames pushed below while no one reads yet.
      auto inner = std::make_shared<ManualSource>(ManualSource::Options{.capacity = 64, .closeOnClose = false});
      for (int i = 0; i < 64; ++i) ASSERT_TRUE(inner->Push(Pcm16(std::vector<int16_t>(320, 1000))));
      auto filter = c.make(inner);
      ASSERT_FALSE(filter->Start(base::Context::Background()));
      // Its queue full, the pump waits with the rest of the frames in hand.
      const auto out = filter->Frames();
      // Polls for up to 30 s until the filter's queue is full, which leaves its pump blocked with
      // frames still to hand on.
      for (auto until = std::chrono::steady_clock::now() + 30s;
           out->size() < out->capacity() && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_EQ(out->size(), out->capacity());
      // The filter is destroyed while its pump is blocked; this must return and leave the
      // separately held queue usable.
      filter.reset();
      // What was passed on stays readable, and nothing waits any more.
      Frame f;
      // TryTake does not block, so kOk shows the frames already passed on outlived the filter.
      EXPECT_EQ(out->TryTake(f), base::TakeStatus::kOk);
    }
  }
}

// Each filter's Start returns the inner source's start error unchanged.
TEST(Filters, StartErrorsPassThrough) {
  auto failing = std::make_shared<ManualSource>(ManualSource::Options{.startErr = tapedeck::ErrPermissionDenied});
  EXPECT_EQ(NewMuter(failing, nullptr)->Start(base::Context::Background()), tapedeck::ErrPermissionDenied);
  EXPECT_EQ(NewWatcher(failing, nullptr)->Start(base::Context::Background()), tapedeck::ErrPermissionDenied);
  EXPECT_EQ(NewWatchdog(failing)->Start(base::Context::Background()), tapedeck::ErrPermissionDenied);
}

// Larger units come first, and a fraction of the smallest unit keeps its decimals: 1500us gives
// "1.5ms" and 90s gives "1m30s".
TEST(Watchdog, CompactDuration) {
  const std::pair<base::Clock::duration, const char*> cases[] = {
      {3s, "3s"}, {2500ms, "2.5s"}, {300ms, "300ms"}, {90s, "1m30s"}, {1h, "1h0m0s"}, {0s, "0s"},
      {1500us, "1.5ms"},
  };
  for (auto [d, want] : cases) EXPECT_EQ(compactDuration(d), want);
}

// With no threshold given, a source that never sends closes after 3 s; the upper bound of 6 s
// allows for scheduling delay. The message carries the threshold and still matches
// ErrDeviceDisconnected.
TEST(Watchdog, SilentSourceStallsWithDefaultThreshold) {
  auto inner = std::make_shared<ManualSource>();
  auto w = NewWatchdog(inner);
  const auto t0 = base::Clock::now();
  ASSERT_FALSE(w->Start(base::Context::Background()));
  Frame f;
  EXPECT_EQ(w->Frames()->Take(f), base::TakeStatus::kClosed);
  const auto waited = base::Clock::now() - t0;
  EXPECT_GE(waited, 3s);
  EXPECT_LT(waited, 6s);
  base::Error err = w->Err();
  EXPECT_EQ(err.message(), "tapedeck: device disconnected: кадров нет дольше 3s");
  EXPECT_TRUE(base::Is(err, tapedeck::ErrDeviceDisconnected));
}

// Frames 500 ms apart keep a 2 s watchdog open. The stall is timed from the last frame, so the
// close falls 2 to 4 s after lastSent, not 2 s after Start.
TEST(Watchdog, ArrivalResetsTheTimerAndStallIsMeasuredFromTheLastFrame) {
  auto inner = std::make_shared<ManualSource>();
  auto w = NewWatchdog(inner, 2s);
  ASSERT_FALSE(w->Start(base::Context::Background()));
  base::Clock::time_point lastSent;
  std::thread feeder([&] {
    for (int i = 0; i < 4; ++i) {  // gaps well below the threshold, 2 s in all
      std::this_thread::sleep_for(500ms);
      lastSent = base::Clock::now();
      inner->Push(Pcm16({static_cast<int16_t>(i)}));
    }
  });
  // A slow consumer: reads nothing until past one threshold.
  std::this_thread::sleep_for(2500ms);
  // At 2.5 s, more than one threshold after Start but under one since the last frame, the queue
  // must still be open even though nothing was read.
  EXPECT_FALSE(w->Frames()->closed());
  int got = 0;
  Frame f;
  // Frames come out in push order, 0 to 3, until the watchdog closes the queue.
  while (w->Frames()->Take(f) == base::TakeStatus::kOk) {
    EXPECT_EQ(pcm16Bytes({static_cast<int16_t>(got)}), f.Data);
    ++got;
  }
  const auto closedAt = base::Clock::now();
  feeder.join();
  EXPECT_EQ(got, 4);
  EXPECT_GE(closedAt - lastSent, 2s);
  EXPECT_LT(closedAt - lastSent, 4s);
  EXPECT_TRUE(base::Is(w->Err(), tapedeck::ErrDeviceDisconnected));
}

// Frames already queued must all reach a late reader in order. In one round the inner source ends
// with its own error, which is passed on. In the other, the 200 ms watchdog fires; the 1h
// threshold keeps it from firing in the first round.
TEST(Watchdog, PendingFramesOutliveTheInnerQueue) {
  for (bool stall : {false, true}) {
    auto inner = std::make_shared<ManualSource>();
    auto w = NewWatchdog(inner, stall ? 200ms : 1h);
    ASSERT_FALSE(w->Start(base::Context::Background()));
    for (int16_t i = 0; i < 20; ++i) inner->Push(Pcm16({i}));
    if (!stall) inner->Finish(tapedeck::ErrBackendFailure);
    // Nobody reads until the watchdog has ended its side.
    std::this_thread::sleep_for(stall ? 500ms : 100ms);
    int got = 0;
    Frame f;
    while (w->Frames()->Take(f) == base::TakeStatus::kOk) EXPECT_EQ(f.Data, pcm16Bytes({static_cast<int16_t>(got++)}));
    EXPECT_EQ(got, 20) << "stall=" << stall;
    if (stall)
      EXPECT_THAT(w->Err().message(), ::testing::HasSubstr("кадров нет дольше 200ms"));
    else
      EXPECT_EQ(w->Err(), tapedeck::ErrBackendFailure);
  }
}

// The recorder's stacks inside a real session: the microphone keeps
// recording while system audio goes silent and is ended by its watchdog.
TEST(Filters, StacksInSessionSurviveAStalledTrack) {
  base::testing::TempDir dir;
  using tapedeck::testing::PacedSource;
  // Both devices run at 48 kHz in 480-frame blocks every 10 ms; the microphone is 16-bit mono,
  // system audio 32-bit float stereo. Both stacks resample to 16 kHz.
  PacedSource::Options mic{.format = {48000, 1, 16, false}, .blockFrames = 480, .period = 10ms};
  PacedSource::Options sys{.format = {48000, 2, 32, true}, .blockFrames = 480, .period = 10ms};
  // System audio stops after 10 blocks, that is 100 ms, so only its 500 ms watchdog can end that
  // track.
  sys.maxBlocks = 10;
  sys.closeAfterMax = false;  // goes quiet but never closes its queue
  auto micDev = std::make_shared<PacedSource>(mic);
  auto sysDev = std::make_shared<PacedSource>(sys);
  auto muted = std::make_shared<std::atomic<bool>>(false);
  auto micLevel = std::make_shared<LevelCell>(0), sysLevel = std::make_shared<LevelCell>(0);
  // Only the computer's sound stalls; the microphone's watch is long
  // enough that a loaded machine's pause never looks like one.
  auto me = NewWatchdog(NewWatcher(NewMuter(tapedeck::NewResamplingSource(micDev, 16000), muted), micLevel),
                        30s);
  auto them = NewWatchdog(NewWatcher(tapedeck::NewResamplingSource(sysDev, 16000), sysLevel), 500ms);

  std::atomic<bool> themEnded{false};
  auto s = tapedeck::Session::New(tapedeck::Config{
      .Tracks = {{me, dir / "me.wav", "me"}, {them, dir / "them.wav", "them"}},
      .OnEvent = [&](const tapedeck::Event& e) {
        // The event callback marks when the "them" track ends. The stopper thread waits for it,
        // lets the microphone run 300 ms longer, then cancels the session.
        if (e.Kind == tapedeck::EventKind::EventTrackEnded && e.Track == "them") themEnded = true;
      }});
  ASSERT_TRUE(s);
  auto ctx = base::Context::Background().WithCancel();
  std::thread stopper([&] {
    while (!themEnded) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(300ms);  // the microphone goes on meanwhile
    ctx.Cancel();
  });
  base::Error err = (*s)->Run(ctx);
  stopper.join();
  // Run returns the stalled track's error with the track name in front.
  EXPECT_EQ(err.message(), "track \"them\": tapedeck: device disconnected: кадров нет дольше 500ms");
  EXPECT_TRUE(base::Is(err, tapedeck::ErrDeviceDisconnected));
  EXPECT_GT(LoadLevel(*micLevel), 0.5);  // 0.25 full scale is about -12 dBFS

  const std::string text = base::testing::ReadText(dir / "manifest.json");
  EXPECT_THAT(text, ::testing::HasSubstr("\"sample_rate\": 16000"));
  // Every frame that arrived before the stall is on disk: 10 blocks of
  // 10 ms at 48 kHz are exactly 1600 frames at 16 kHz.
  EXPECT_THAT(text, ::testing::HasSubstr("\"frames_written\": 1600,"));
  // me.wav must hold more than 76 bytes plus 16000 bytes, that is more than half a second of
  // 16-bit mono at 16 kHz.
  EXPECT_GT(std::filesystem::file_size(dir / "me.wav"), 76u + 2 * 16000 / 2);
}

// What a device lost reaches the manifest through every filter of both
// stacks, and the session says so in its log when the track ends.
TEST(Filters, DropsOfTheDeviceReachTheManifestAndTheLog) {
  base::testing::TempDir dir;
  const tapedeck::Format micFmt{48000, 1, 16, false}, sysFmt{48000, 2, 32, true};
  // The microphone device reports 5 drops and system audio 0. DropsOf must read them through every
  // filter of each stack before anything starts.
  auto micDev = std::make_shared<DroppingSource>(5, ManualSource::Options{.format = micFmt});
  auto sysDev = std::make_shared<DroppingSource>(0, ManualSource::Options{.format = sysFmt});
  auto me = NewWatchdog(NewWatcher(NewMuter(tapedeck::NewResamplingSource(micDev, 16000),
                                            std::make_shared<std::atomic<bool>>(false)),
                                   std::make_shared<LevelCell>(0)));
  auto them = NewWatchdog(NewWatcher(tapedeck::NewResamplingSource(sysDev, 16000), std::make_shared<LevelCell>(0)));
  EXPECT_EQ(tapedeck::DropsOf(*me), 5);
  EXPECT_EQ(tapedeck::DropsOf(*them), 0);

  std::mutex mu;
  std::vector<std::string> lines;
  // Session threads write log lines, so the collector guards the vector with a mutex.
  auto logger = base::SLogger::Text(base::Level::kInfo, [&](std::string_view l) {
    std::lock_guard<std::mutex> g(mu);
    lines.emplace_back(l);
  });
  auto s = tapedeck::Session::New(
      tapedeck::Config{.Tracks = {{me, dir / "me.wav", "me"}, {them, dir / "them.wav", "them"}}, .Logger = logger});
  ASSERT_TRUE(s);
  std::thread feeder([&] {
    while (!micDev->started() || !sysDev->started()) std::this_thread::sleep_for(1ms);
    for (int i = 0; i < 3; ++i) {
      micDev->Push(tapedeck::testing::Filled(micFmt, 2400, 0));
      sysDev->Push(tapedeck::testing::Filled(sysFmt, 2400, 0));
    }
    micDev->Finish();
    sysDev->Finish();
  });
  EXPECT_FALSE((*s)->Run(base::Context::Background()));
  feeder.join();

  std::ifstream mf(dir / "manifest.json");
  auto m = nlohmann::json::parse(mf);
  // Manifest tracks follow the Config order, so index 0 is "me".
  EXPECT_EQ(m["tracks"][0]["drops"], 5);
  EXPECT_EQ(m["tracks"][1]["drops"], 0);
  std::lock_guard<std::mutex> g(mu);
  std::vector<std::string> dropLines;
  for (const auto& l : lines)
    if (l.find("frames dropped") != std::string::npos) dropLines.push_back(l);
  // Exactly one "frames dropped" line is logged, for the track with drops; the track with 0 drops
  // logs none.
  ASSERT_EQ(dropLines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_THAT(dropLines[0], ::testing::HasSubstr("track=me"));
  EXPECT_THAT(dropLines[0], ::testing::HasSubstr("drops=5"));
}

}  // namespace
}  // namespace record

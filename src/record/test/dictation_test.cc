// The dictation microphone: conversion to mono floats, the end of a
// recording (normal, failed, refused) and phrase cutting, over hand-driven
// sources; then the whole chain against a private PulseAudio server.
#include "record/dictation.h"

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <thread>

#include "record/test/pulse_fixture.h"
#include "tapedeck/testing/fake_source.h"

namespace record {
namespace {

using namespace std::chrono_literals;
using tapedeck::Format;
using tapedeck::Frame;
using tapedeck::testing::ManualSource;

Frame bytesFrame(const std::vector<uint8_t>& bytes, int64_t frames) {
  Frame f;
  f.Data = bytes;
  f.NumFrames = frames;
  return f;
}

template <typename T>
std::vector<uint8_t> le(std::initializer_list<T> vs) {
  std::vector<uint8_t> out;
  for (T v : vs) {
    uint8_t b[sizeof(T)];
    std::memcpy(b, &v, sizeof v);
    out.insert(out.end(), b, b + sizeof v);
  }
  return out;
}

TEST(DictationMic, ConvertsWholeFramesToMono) {
  struct Case {
    const char* name;
    Format fmt;
    std::vector<uint8_t> data;
    std::vector<float> want;
  };
  std::vector<uint8_t> ragged = le<int16_t>({16384, -16384, 8192, 8192});
  ragged.push_back(0x7f);  // half a sample
  const std::vector<Case> cases = {
      {"16-bit mono", {16000, 1, 16, false}, le<int16_t>({16384, -32768, 0}), {0.5f, -1.0f, 0.0f}},
      {"16-bit stereo averaged", {16000, 2, 16, false}, le<int16_t>({16384, 0, -16384, -16384}), {0.25f, -0.5f}},
      {"float stereo averaged", {16000, 2, 32, true}, le<float>({1.0f, 0.5f, -0.25f, 0.25f}), {0.75f, 0.0f}},
      {"float mono as is", {16000, 1, 32, true}, le<float>({0.125f, -2.0f}), {0.125f, -2.0f}},
      {"a ragged tail is left out", {16000, 2, 16, false}, ragged, {0.0f, 0.25f}},
      {"less than one frame", {16000, 2, 32, true}, le<float>({0.5f}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> out = {9.0f};
    appendMono(bytesFrame(c.data, 99), c.fmt, out);
    std::vector<float> want = {9.0f};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(out, want);
  }
  EXPECT_FALSE(monoConvertible({16000, 0, 16, false}));
  EXPECT_FALSE(monoConvertible({16000, 1, 24, false}));
  EXPECT_FALSE(monoConvertible({16000, 1, 32, false}));
  EXPECT_TRUE(monoConvertible({16000, 6, 32, true}));
}

std::shared_ptr<ManualSource> mic(Format fmt = {16000, 1, 16, false}, base::Error startErr = {}) {
  return std::make_shared<ManualSource>(ManualSource::Options{.format = fmt, .startErr = startErr});
}

TEST(DictationMic, RecordsUntilTheTokenEndsAndKeepsSamplesOfAFailure) {
  const base::Error gone = base::Errorf("{}: источник исчез", tapedeck::ErrDeviceDisconnected);
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "fails" : "stopped");
    auto src = mic();
    auto ctx = base::Context::Background().WithCancel();
    // Frames already captured when the stream ends are still read.
    src->Push(tapedeck::testing::Pcm16({16384, 16384}));
    src->Push(tapedeck::testing::Pcm16({-16384}));
    if (fails) {
      src->Finish(gone);
    } else {
      ctx.Cancel();
    }
    MicRecording got = recordPCM(ctx, src, "диктовка");
    EXPECT_EQ(got.samples, (std::vector<float>{0.5f, 0.5f, -0.5f}));
    if (fails) {
      EXPECT_EQ(got.err.message(), "диктовка: микрофон: tapedeck: device disconnected: источник исчез");
      EXPECT_TRUE(base::Is(got.err, tapedeck::ErrDeviceDisconnected));
    } else {
      EXPECT_FALSE(got.err) << got.err.message();
    }
    EXPECT_GE(src->closeCalls(), 1);
  }
}

TEST(DictationMic, RefusesWhatItCannotRead) {
  const base::Error denied = tapedeck::ErrPermissionDenied;
  struct Case {
    Format fmt;
    base::Error startErr;
    const char* want;
  };
  const std::vector<Case> cases = {
      {{16000, 1, 16, false}, denied, "диктовка: старт микрофона: tapedeck: permission denied"},
      {{16000, 1, 24, false}, {}, "диктовка: неподдержанный формат микрофона: 24 бит, float=false"},
      {{16000, 1, 32, false}, {}, "диктовка: неподдержанный формат микрофона: 32 бит, float=false"},
      {{16000, 0, 16, false}, {}, "диктовка: неподдержанный формат микрофона: 0 каналов"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto src = mic(c.fmt, c.startErr);
    MicRecording got = recordPCM(base::Context::Background(), src, "диктовка");
    EXPECT_EQ(got.err.message(), c.want);
    EXPECT_TRUE(got.samples.empty());
    EXPECT_GE(src->closeCalls(), 1);
  }
  // Through the resampler, which refuses the same formats when it starts.
  auto src = mic({44100, 0, 16, false});
  MicRecording got = recordPCM(base::Context::Background(), dictationChain(src), "автодиктант");
  EXPECT_EQ(got.err.message().rfind("автодиктант: старт микрофона: tapedeck: unsupported format", 0), 0u)
      << got.err.message();
}

// A segmenter that calls every run of non-zero samples a phrase.
vad::Detector runsOfSound(int* resets) {
  auto cur = std::make_shared<std::vector<float>>();
  vad::Detector::Ops ops;
  ops.reset = [cur, resets] {
    cur->clear();
    ++*resets;
  };
  ops.feed = [cur](std::span<const float> s) {
    std::vector<vad::Samples> out;
    for (float v : s) {
      if (v != 0) {
        cur->push_back(v);
      } else if (!cur->empty()) {
        out.push_back(std::move(*cur));
        cur->clear();
      }
    }
    return out;
  };
  ops.flush = [cur] {
    std::vector<vad::Samples> out;
    if (!cur->empty()) out.push_back(std::move(*cur));
    cur->clear();
    return out;
  };
  ops.speaking = [cur] { return !cur->empty(); };
  return vad::Detector(ops);
}

TEST(DictationMic, CutsPhrasesAtPausesAndReturnsTheRestAsTail) {
  const base::Error gone = base::Errorf("{}: источник исчез", tapedeck::ErrDeviceDisconnected);
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "fails" : "stopped");
    auto src = mic();
    auto ctx = base::Context::Background().WithCancel();
    int resets = 0;
    vad::Detector seg = runsOfSound(&resets);
    std::vector<std::vector<float>> chunks;
    std::vector<bool> speaking;
    src->Push(tapedeck::testing::Pcm16({16384, 16384, 0}));
    src->Push(tapedeck::testing::Pcm16({0, -16384}));
    src->Push(tapedeck::testing::Pcm16({-16384}));
    if (fails) {
      src->Finish(gone);
    } else {
      ctx.Cancel();
    }
    MicRecording got = recordPCMChunked(
        ctx, src, 0ns, seg, [&](std::vector<float> c) { chunks.push_back(std::move(c)); },
        [&](bool s) { speaking.push_back(s); });
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(chunks, (std::vector<std::vector<float>>{{0.5f, 0.5f}}));
    EXPECT_EQ(speaking, (std::vector<bool>{false, true, true}));
    // The phrase under way when the stream ended is the tail, also after a
    // failure.
    EXPECT_EQ(got.samples, (std::vector<float>{-0.5f, -0.5f}));
    EXPECT_EQ(got.err ? got.err.message() : "",
              fails ? "автодиктант: микрофон: tapedeck: device disconnected: источник исчез" : "");
  }
}

TEST(DictationMic, ForcesAPhraseBoundaryAfterMaxChunk) {
  auto src = mic();
  auto ctx = base::Context::Background().WithCancel();
  int resets = 0;
  vad::Detector seg = runsOfSound(&resets);
  std::vector<std::vector<float>> chunks;
  std::thread feeder([&] {
    src->Push(tapedeck::testing::Pcm16({16384}));
    std::this_thread::sleep_for(80ms);  // speech without a pause for longer than maxChunk
    src->Push(tapedeck::testing::Pcm16({16384}));
    src->Push(tapedeck::testing::Pcm16({-16384}));
    ctx.Cancel();
  });
  MicRecording got = recordPCMChunked(
      ctx, src, 50ms, seg, [&](std::vector<float> c) { chunks.push_back(std::move(c)); }, nullptr);
  feeder.join();
  EXPECT_EQ(chunks, (std::vector<std::vector<float>>{{0.5f, 0.5f}}));
  EXPECT_EQ(got.samples, (std::vector<float>{-0.5f}));
}

// Processor time of the whole process so far.
std::chrono::nanoseconds processCpu() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The middle one of three.
std::chrono::nanoseconds median3(std::chrono::nanoseconds a, std::chrono::nanoseconds b, std::chrono::nanoseconds c) {
  return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// A ten-minute hold, fed faster than real time through the dictation chain
// in the microphone's 50 ms blocks: the processor time a minute of audio
// costs at the end stays within twice what it cost at the start, and every
// sample comes back in order. Medians of three minutes, so that a minute
// the loaded machine made dearer does not decide; copying the whole
// recording on every block makes the last minutes many times dearer.
TEST(DictationMic, ATenMinuteHoldCostsTheSameEveryMinute) {
  constexpr int kRate = 16000;
  constexpr int kBlockFrames = kRate / 20;
  constexpr int kBlocksPerMinute = 60 * 20;
  constexpr int kMinutes = 10;
  auto src = std::make_shared<ManualSource>(ManualSource::Options{.format = {kRate, 1, 16, false}, .capacity = 8});
  auto ctx = base::Context::Background().WithCancel();
  std::vector<std::chrono::nanoseconds> perMinute;
  std::thread feeder([&] {
    // The block number in every sample, so that order and completeness
    // can be checked at the end.
    std::vector<int16_t> pcm(kBlockFrames);
    const auto begin = processCpu();
    auto mark = begin;
    for (int m = 0; m < kMinutes; ++m) {
      for (int b = 0; b < kBlocksPerMinute; ++b) {
        std::fill(pcm.begin(), pcm.end(), static_cast<int16_t>((m * kBlocksPerMinute + b) % 30000));
        if (!src->Push(tapedeck::testing::Pcm16(pcm))) return;
        // Checked within the minute too: under quadratic copying the first
        // minute alone can take longer than that.
        if (b % 100 == 99 && processCpu() - begin > kMinutes * 6s) break;
      }
      const auto now = processCpu();
      perMinute.push_back(now - mark);
      mark = now;
      // Quadratic copying would take hours of processor time to finish:
      // two minutes in a row three times as dear as the first tell, and so
      // does a tenth of the hold's real time spent on it.
      const size_t n = perMinute.size();
      if (n >= 3 && perMinute[n - 1] > 3 * perMinute[0] && perMinute[n - 2] > 3 * perMinute[0]) break;
      if (now - begin > kMinutes * 6s) break;
    }
    src->Finish();
  });
  MicRecording got = recordPCM(ctx, dictationChain(src), "диктовка");
  feeder.join();
  ASSERT_FALSE(got.err) << got.err.message();
  std::string costs;
  for (auto c : perMinute) costs += fmt::format(" {} мс", std::chrono::duration_cast<std::chrono::milliseconds>(c).count());
  ASSERT_EQ(perMinute.size(), size_t{kMinutes}) << "processor time per minute of audio:" << costs;
  EXPECT_LE(median3(perMinute[7], perMinute[8], perMinute[9]), 2 * median3(perMinute[0], perMinute[1], perMinute[2]))
      << costs;
  // The resampler may hold back its last sample.
  const size_t blocks = size_t{kMinutes} * kBlocksPerMinute;
  ASSERT_GE(got.samples.size(), blocks * kBlockFrames - 1);
  ASSERT_LE(got.samples.size(), blocks * kBlockFrames);
  for (size_t block = 0; block < blocks; block += 997) {
    const float want = static_cast<float>(block % 30000) / 32768.0f;
    ASSERT_EQ(got.samples[block * kBlockFrames], want) << block;
    ASSERT_EQ(got.samples[block * kBlockFrames + kBlockFrames / 2], want) << block;
  }
  std::cout << "processor time per minute of audio:" << costs << "\n";
}

TEST(DictationMic, RecordsThePulseAudioMicrophoneAt16kHz) {
  auto server = testing::PulseServer::Start();
  ASSERT_TRUE(server) << server.error().message();
  (*server)->UseInThisProcess();
  auto ctx = base::Context::Background().WithCancel();
  MicRecording got;
  const auto t0 = std::chrono::steady_clock::now();
  std::thread rec([&] { got = RecordMicPCM(ctx, ""); });
  // 1 s of a 440 Hz tone at half scale into what the microphone hears.
  ASSERT_FALSE((*server)->Play(testing::PulseServer::kMicSink, testing::Tone(440, 1.0, 44100, 16384), 44100));
  std::this_thread::sleep_for(200ms);
  ctx.Cancel();
  rec.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_FALSE(got.err) << got.err.message();
  float peak = 0;
  for (float v : got.samples) peak = std::max(peak, std::fabs(v));
  // 16 kHz, not the device's 44.1 kHz; a loaded machine may lose blocks
  // (logged), so only the upper bound is tight.
  EXPECT_LE(double(got.samples.size()), seconds * 16000 * 1.05);
  EXPECT_GT(got.samples.size(), 8000u);
  EXPECT_NEAR(peak, 0.5f, 0.1f);

  // A source that is not there.
  got = RecordMicPCM(base::Context::Background(), "no-such-source");
  EXPECT_EQ(got.err.message().rfind("диктовка: старт микрофона: ", 0), 0u) << got.err.message();
  EXPECT_TRUE(base::Is(got.err, tapedeck::ErrDeviceNotFound)) << got.err.message();
}

}  // namespace
}  // namespace record

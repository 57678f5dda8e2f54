#include "tapedeck/resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <thread>

#include "tapedeck/testing/fake_source.h"

namespace tapedeck {
namespace {

using testing::ManualSource;
using testing::Pcm16;

Frame floats(const std::vector<float>& v, int channels = 1) {
  Frame f;
  f.NumFrames = static_cast<int64_t>(v.size()) / channels;
  f.Data.resize(v.size() * 4);
  std::memcpy(f.Data.data(), v.data(), f.Data.size());
  return f;
}

std::vector<float> floatsOf(const Frame& f) {
  std::vector<float> v(f.Data.size() / 4);
  std::memcpy(v.data(), f.Data.data(), f.Data.size());
  return v;
}

std::vector<int16_t> pcmOf(const Frame& f) {
  std::vector<int16_t> v(f.Data.size() / 2);
  std::memcpy(v.data(), f.Data.data(), f.Data.size());
  return v;
}

// A ramp whose value is the global frame index shows exactly which input
// position every output frame was read from.
std::vector<float> ramp(int64_t from, int64_t n) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<float>(from + i);
  return v;
}

TEST(Resampler, ThirdOfTheRate) {
  resampler r(48000, 16000, 1, true);
  EXPECT_DOUBLE_EQ(r.ratio(), 1.0 / 3.0);
  EXPECT_DOUBLE_EQ(r.invRatio(), 3.0);
  for (int block = 0; block < 3; ++block) {
    Frame out = r.process(floats(ramp(block * 480, 480)));
    ASSERT_EQ(out.NumFrames, 160);
    auto v = floatsOf(out);
    // Positions 0, 3, ..., 477 of every block: no seam effects at all.
    for (int j = 0; j < 160; ++j) ASSERT_FLOAT_EQ(v[j], static_cast<float>(block * 480 + 3 * j));
    EXPECT_DOUBLE_EQ(r.pos(0), 0.0);
  }
}

TEST(Resampler, FractionalRateHasNoGapOrRepeatAtSeams) {
  resampler r(44100, 16000, 1, true);
  const double step = 44100.0 / 16000.0;
  std::vector<float> all;
  for (int block = 0; block < 200; ++block) {
    Frame out = r.process(floats(ramp(block * 512, 512)));
    EXPECT_TRUE(out.NumFrames == 185 || out.NumFrames == 186) << out.NumFrames;
    auto v = floatsOf(out);
    all.insert(all.end(), v.begin(), v.end());
  }
  // Output j sits at input position j * 44100/16000, wherever the seams fall.
  for (size_t j = 0; j < all.size(); ++j)
    ASSERT_NEAR(all[j], static_cast<double>(j) * step, 0.02) << "output " << j;
  EXPECT_GE(all.size(), static_cast<size_t>(200 * 512 / step) - 1);
}

// The bytes a stream resamples to do not depend on how it is cut into
// blocks: a device delivering 10 ms, 50 ms or ragged blocks gives the same
// file.
TEST(Resampler, OutputDoesNotDependOnBlockBoundaries) {
  struct Case {
    int rate, channels;
    bool float32;
  };
  const Case cases[] = {{44100, 1, false}, {48000, 2, true}, {44100, 2, true}, {22050, 1, false}, {16000, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz x" << c.channels << (c.float32 ? " float" : " int16"));
    const size_t width = c.float32 ? 4 : 2, frameBytes = width * static_cast<size_t>(c.channels);
    // 8 s of two tones, one per channel, at about -6 dBFS.
    const int64_t total = int64_t{c.rate} * 8;
    std::vector<uint8_t> in(static_cast<size_t>(total) * frameBytes);
    for (int64_t i = 0; i < total; ++i)
      for (int ch = 0; ch < c.channels; ++ch) {
        const double v = 0.5 * std::sin(2 * M_PI * (ch ? 1000.0 : 440.0) * static_cast<double>(i) / c.rate);
        uint8_t* at = &in[static_cast<size_t>(i) * frameBytes + static_cast<size_t>(ch) * width];
        if (c.float32) {
          const float x = static_cast<float>(v);
          std::memcpy(at, &x, 4);
        } else {
          const int16_t x = static_cast<int16_t>(std::lround(v * 32767));
          std::memcpy(at, &x, 2);
        }
      }
    auto run = [&](const std::function<int64_t(int)>& blockFrames) {
      resampler r(c.rate, 16000, c.channels, c.float32);
      std::vector<uint8_t> out;
      int64_t at = 0;
      for (int b = 0; at < total; ++b) {
        const int64_t n = std::min(blockFrames(b), total - at);
        Frame f;
        f.NumFrames = n;
        f.Data.assign(in.begin() + at * static_cast<int64_t>(frameBytes),
                      in.begin() + (at + n) * static_cast<int64_t>(frameBytes));
        Frame o = r.process(f);
        out.insert(out.end(), o.Data.begin(), o.Data.end());
        at += n;
      }
      return out;
    };
    const auto tenMs = run([&](int) { return c.rate / 100; });
    // Output j reads position j * rate / 16000; the last input frame is
    // only ever the left end of a span, never read on its own.
    EXPECT_EQ(tenMs.size() / frameBytes, static_cast<size_t>(((total - 1) * 16000 + c.rate - 1) / c.rate));
    EXPECT_TRUE(run([&](int) { return c.rate / 20; }) == tenMs) << "50 ms blocks";
    EXPECT_TRUE(run([&](int b) { return int64_t{1} + (b * 7919) % 3001; }) == tenMs) << "ragged blocks";
  }
}

TEST(Resampler, EqualRatesDelayOneFramePerBlock) {
  resampler r(16000, 16000, 1, false);
  Frame a = r.process(Pcm16({1, 2, 3, 4}));
  EXPECT_EQ(pcmOf(a), (std::vector<int16_t>{1, 2, 3}));
  Frame b = r.process(Pcm16({5, 6, 7}));
  EXPECT_EQ(pcmOf(b), (std::vector<int16_t>{4, 5, 6}));
}

TEST(Resampler, IntegerRoundingTakesHalvesAwayFromZero) {
  struct Case {
    std::vector<int16_t> in;
    std::vector<int16_t> want;
  };
  // Doubling the rate puts every second output halfway between inputs.
  const Case cases[] = {
      {{0, 1, 2}, {0, 1, 1, 2}},           // 0.5 -> 1, 1.5 -> 2
      {{0, -1, -2}, {0, -1, -1, -2}},      // -0.5 -> -1, -1.5 -> -2
      {{32767, -32768, 0}, {32767, -1, -32768, -16384}},  // -0.5 -> -1
      {{-32768, -32767, 7}, {-32768, -32768, -32767, -16380}},
  };
  for (const auto& c : cases) {
    resampler r(8000, 16000, 1, false);
    EXPECT_EQ(pcmOf(r.process(Pcm16(c.in))), c.want);
  }
}

TEST(Resampler, ChannelsStayApartAndEmptyBlocksChangeNothing) {
  resampler r(32000, 16000, 2, true);
  // Left counts up, right counts down.
  std::vector<float> in;
  for (int i = 0; i < 8; ++i) {
    in.push_back(static_cast<float>(i));
    in.push_back(static_cast<float>(-i));
  }
  Frame empty = r.process(Frame{});
  EXPECT_EQ(empty.NumFrames, 0);
  EXPECT_TRUE(empty.Data.empty());
  EXPECT_DOUBLE_EQ(r.pos(0), 0.0);

  Frame out = r.process(floats(in, 2));
  ASSERT_EQ(out.NumFrames, 4);
  EXPECT_EQ(floatsOf(out), (std::vector<float>{0, 0, 2, -2, 4, -4, 6, -6}));
  EXPECT_DOUBLE_EQ(r.pos(1), 0.0);
  (void)r.process(Frame{});
  EXPECT_DOUBLE_EQ(r.pos(0), 0.0);
  EXPECT_DOUBLE_EQ(r.pos(1), 0.0);
}

TEST(ResamplingSource, FormatErrorsAndStart) {
  // Start failures come back unchanged.
  auto failing = std::make_shared<ManualSource>(ManualSource::Options{.startErr = ErrDeviceNotFound});
  auto rs = NewResamplingSource(failing, 16000);
  EXPECT_EQ(rs->Start(base::Context::Background()), ErrDeviceNotFound);

  // 32-bit integer input would be misread; it is refused up front.
  auto int32 = std::make_shared<ManualSource>(ManualSource::Options{.format = {48000, 1, 32, false}});
  auto rs32 = NewResamplingSource(int32, 16000);
  auto err = rs32->Start(base::Context::Background());
  EXPECT_TRUE(base::Is(err, ErrUnsupportedFormat)) << err.message();

  auto inner = std::make_shared<ManualSource>(ManualSource::Options{.format = {48000, 2, 32, true}});
  auto src = NewResamplingSource(inner, 16000);
  ASSERT_FALSE(src->Start(base::Context::Background()));
  EXPECT_EQ(src->Format(), (Format{16000, 2, 32, true}));
  EXPECT_TRUE(src->Start(base::Context::Background()));  // only once
  inner->Finish(ErrDeviceDisconnected);
  Frame f;
  EXPECT_EQ(src->Frames()->Take(f), base::TakeStatus::kClosed);
  EXPECT_EQ(src->Err(), ErrDeviceDisconnected);
}

TEST(ResamplingSource, SlowConsumerLosesNothing) {
  auto inner = std::make_shared<ManualSource>(ManualSource::Options{.format = {48000, 1, 16, false}});
  auto src = NewResamplingSource(inner, 16000);
  ASSERT_FALSE(src->Start(base::Context::Background()));
  const int blocks = 200;  // far more than both queues hold together
  std::thread producer([&] {
    for (int i = 0; i < blocks; ++i) inner->Push(Pcm16(std::vector<int16_t>(480, static_cast<int16_t>(i))));
    inner->Finish();
  });
  int64_t frames = 0;
  int got = 0;
  Frame f;
  while (src->Frames()->Take(f) == base::TakeStatus::kOk) {
    if (got++ % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    frames += f.NumFrames;
  }
  producer.join();
  EXPECT_EQ(got, blocks);
  EXPECT_EQ(frames, blocks * 160);
  EXPECT_FALSE(src->Err());
}

TEST(ResamplingSource, CancelClosesOutputAndDrainsInner) {
  auto inner = std::make_shared<ManualSource>(ManualSource::Options{.format = {48000, 1, 16, false}});
  auto src = NewResamplingSource(inner, 16000);
  auto ctx = base::Context::Background().WithCancel();
  ASSERT_FALSE(src->Start(ctx));
  // Nobody reads: the output fills up, then the pump waits for room.
  int pushed = 0;
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i)
      if (inner->Push(Pcm16(std::vector<int16_t>(480, 1)))) ++pushed;
      else break;
  });
  while (src->Frames()->size() < 32) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ctx.Cancel();
  producer.join();  // the device is never left blocked on a full queue
  int got = 0;
  Frame f;
  while (src->Frames()->Take(f) == base::TakeStatus::kOk) ++got;
  EXPECT_GE(got, 32);  // what was already resampled still reaches the reader
  // What found no room after the cancel is lost, and counted.
  EXPECT_EQ(got + DropsOf(*src), pushed);
}

}  // namespace
}  // namespace tapedeck

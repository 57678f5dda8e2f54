// The capture sources over a fake backend: queue overflow, start rules,
// how each way of ending shows in Err(), and the first-audio rule.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tapedeck/pulse/capture.h"

namespace tapedeck::pulse {
namespace {

using namespace std::chrono_literals;

class FakeBackend : public Backend {
 public:
  struct FakeStream : Stream {
    FakeStream(FakeBackend* b, tapedeck::Format f) : owner(b), fmt(f) {}
    // Clears the callbacks under the mutex, so any Deliver or Fail after release reaches nothing;
    // `live` lets tests check that the stream was let go.
    ~FakeStream() override {
      std::lock_guard<std::mutex> l(owner->mu);
      owner->cb = {};
      owner->live = false;
    }
    tapedeck::Format Format() const override { return fmt; }
    FakeBackend* owner;
    tapedeck::Format fmt;
  };

  base::Result<std::unique_ptr<Stream>> OpenRecord(const std::string& device, SampleKind kind,
                                                   StreamCallbacks callbacks) override {
    std::lock_guard<std::mutex> l(mu);
    lastDevice = device;
    // A set openErr fails the open without storing callbacks or marking the stream live.
    if (openErr) return openErr;
    cb = std::move(callbacks);
    live = true;
    // Fixed formats: the mic is 44100 Hz mono 16-bit, system audio is 48000 Hz stereo float.
    tapedeck::Format f = kind == SampleKind::kS16Mono ? tapedeck::Format{44100, 1, 16, false}
                                                      : tapedeck::Format{48000, 2, 32, true};
    return std::unique_ptr<Stream>(std::make_unique<FakeStream>(this, f));
  }

  // Plays the server's thread: delivers a block whose bytes all equal `tag`.
  void Deliver(uint8_t tag, size_t bytes = 64, int64_t frames = 32) {
    // Holding mu during the callback keeps a delivery from overlapping the stream's destruction,
    // which takes the same lock.
    std::lock_guard<std::mutex> l(mu);
    std::vector<uint8_t> data(bytes, tag);
    if (cb.onData) cb.onData(data.data(), data.size(), frames);
  }
  void Fail() {
    std::lock_guard<std::mutex> l(mu);
    if (cb.onFailed) cb.onFailed(base::Error::New("pulse: stream ended: killed"));
  }
  bool Live() {
    std::lock_guard<std::mutex> l(mu);
    return live;
  }

  std::mutex mu;
  StreamCallbacks cb;
  bool live = false;
  std::string lastDevice;
  base::Error openErr;
};

// Reads the queue until it closes.
std::vector<Frame> Drain(Source& s) {
  std::vector<Frame> out;
  Frame f;
  while (s.Frames()->Take(f) == base::TakeStatus::kOk) out.push_back(std::move(f));
  return out;
}

// Bytes of one whole block in the fake's formats.
size_t BlockBytes(const tapedeck::Format& f) {
  // Integer arithmetic: SampleRate * kBlock in ms / 1000 frames, times BlockAlign bytes.
  return static_cast<size_t>(f.SampleRate * kBlock.count() / 1000 * f.BlockAlign());
}

TEST(PulseSources, GatherBlocksAndDropTheOldestWhenFull) {
  // Both devices: the server's small pieces become whole blocks, the queue
  // holds kQueueDuration of them, and an overflow discards and counts.
  for (bool mic : {true, false}) {
    SCOPED_TRACE(mic ? "microphone" : "system audio");
    auto backend = std::make_shared<FakeBackend>();
    std::shared_ptr<detail::StreamSource> src;
    if (mic)
      src = MicSource::New({"", backend});
    else
      src = SystemAudioSource::New({"", backend, 10s});
    const tapedeck::Format f = mic ? tapedeck::Format{44100, 1, 16, false} : tapedeck::Format{48000, 2, 32, true};
    const size_t block = BlockBytes(f);
    // Every block arrives as three uneven pieces whose bytes all equal the
    // block's number; the system audio's first piece also lets Start return.
    auto deliverBlock = [&](uint8_t tag) {
      // The first piece is 7 frames and the second is half a block rounded down to whole frames;
      // the third completes the block. Passing 0 frames shows that the source counts frames from
      // the bytes it gathers.
      const size_t a = f.BlockAlign() * 7, b = block / 2 / f.BlockAlign() * f.BlockAlign();
      backend->Deliver(tag, a, 0);
      backend->Deliver(tag, b, 0);
      backend->Deliver(tag, block - a - b, 0);
    };
    // The feeder waits until OpenRecord has stored the callbacks, because system audio's Start
    // returns only after this first piece arrives.
    std::thread feeder([&] {
      while (!backend->Live()) std::this_thread::sleep_for(1ms);
      deliverBlock(0);
    });
    auto ctx = base::Context::Background().WithCancel();
    ASSERT_FALSE(src->Start(ctx));
    feeder.join();
    EXPECT_EQ(src->Format(), f);
    EXPECT_EQ(kQueueBlocks * kBlock, kQueueDuration);
    EXPECT_GE(kQueueDuration, 2s);

    // Block 0 is still queued, so kQueueBlocks more make kQueueBlocks + 1 for kQueueBlocks slots.
    // Block 0 is discarded and counted, which leaves block 1 oldest.
    for (size_t i = 1; i <= kQueueBlocks; ++i) deliverBlock(static_cast<uint8_t>(i));
    EXPECT_EQ(src->Frames()->size(), kQueueBlocks);
    EXPECT_EQ(src->Drops(), 1);
    EXPECT_EQ(DropsOf(*src), 1);
    Frame first;
    ASSERT_EQ(src->Frames()->TryTake(first), base::TakeStatus::kOk);
    EXPECT_EQ(first.Data[0], 1) << "the oldest block is the one discarded";
    // Half a block is still being gathered when capture ends.
    backend->Deliver(0xee, block / 2 / f.BlockAlign() * f.BlockAlign(), 0);

    // Nothing arrives after the cancel, so the stop waits out the drain limit and then hands on
    // the half block as the tail. The queue then holds kQueueBlocks - 1 blocks plus the tail, and
    // with `first` put back that makes kQueueBlocks + 1.
    ctx.Cancel();
    auto frames = Drain(*src);
    frames.insert(frames.begin(), std::move(first));
    ASSERT_EQ(frames.size(), kQueueBlocks + 1);
    for (size_t i = 0; i < kQueueBlocks; ++i) {
      EXPECT_EQ(frames[i].Data.size(), block);
      EXPECT_EQ(frames[i].NumFrames, f.SampleRate * kBlock.count() / 1000);
      EXPECT_EQ(frames[i].Data.front(), frames[i].Data.back()) << "no block mixes two";
    }
    // The last whole block is the one tagged kQueueBlocks.
    EXPECT_EQ(frames[kQueueBlocks - 1].Data[0], kQueueBlocks);
    EXPECT_EQ(frames.back().Data[0], 0xee) << "the tail is handed on";
    EXPECT_EQ(frames.back().NumFrames, f.SampleRate * kBlock.count() / 1000 / 2);
    EXPECT_FALSE(src->Err());
    EXPECT_FALSE(backend->Live());
  }
}

TEST(MicSource, WaysOfEnding) {
  struct Case {
    const char* name;
    std::function<void(FakeBackend&, MicSource&, const base::Context&)> end;
    bool disconnected;
  };
  const Case cases[] = {
      {"device stops by itself", [](FakeBackend& b, MicSource&, const base::Context&) { b.Fail(); }, true},
      {"Close", [](FakeBackend&, MicSource& m, const base::Context&) { m.Close(); }, false},
      {"cancellation", [](FakeBackend&, MicSource&, const base::Context& c) { c.Cancel(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto backend = std::make_shared<FakeBackend>();
    auto mic = MicSource::New({"alsa_input.usb", backend});
    auto ctx = base::Context::Background().WithCancel();
    ASSERT_FALSE(mic->Start(ctx));
    EXPECT_EQ(backend->lastDevice, "alsa_input.usb");
    backend->Deliver(7);
    c.end(*backend, *mic, ctx);
    // The single 64-byte delivery never completes a block, so it comes out as the tail on every
    // way of ending.
    EXPECT_EQ(Drain(*mic).size(), 1u);
    base::Error err = mic->Err();
    if (c.disconnected) {
      EXPECT_TRUE(base::Is(err, ErrDeviceDisconnected));
      EXPECT_EQ(err.message(), "tapedeck: device disconnected: pulse device stopped");
    } else {
      EXPECT_FALSE(err) << err.message();
    }
    EXPECT_FALSE(backend->Live());
    // A late failure report after an intended stop changes nothing.
    backend->Fail();
    // After Close or cancellation, the fake's callbacks were cleared when the stream was released,
    // so Fail reaches nothing. After a real failure, Err stays set.
    EXPECT_EQ(static_cast<bool>(mic->Err()), c.disconnected);
  }
}

TEST(PulseSources, StopWaitsForTheServersNextDelivery) {
  // The server still holds the audio of the moments before a stop; the
  // stream is let go once it has sent that, or after the drain limit.
  auto backend = std::make_shared<FakeBackend>();
  auto mic = MicSource::New({"", backend, 10s});
  ASSERT_FALSE(mic->Start(base::Context::Background()));
  backend->Deliver(1);
  mic->Close();
  // With a 10 s drain limit, the stop is still waiting here for the next delivery.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(backend->Live()) << "still waiting for the last delivery";
  backend->Deliver(2);
  auto frames = Drain(*mic);
  ASSERT_EQ(frames.size(), 1u);
  // Both 64-byte deliveries landed in one unfinished block, handed on as a single 128-byte tail.
  EXPECT_EQ(frames[0].Data.size(), 128u);
  EXPECT_EQ(frames[0].Data.back(), 2) << "the last delivery is in the tail";
  EXPECT_FALSE(backend->Live());

  // Nothing more comes: the limit ends the wait.
  backend = std::make_shared<FakeBackend>();
  // A 10 s first-audio timeout and a 150 ms drain limit.
  auto sys = SystemAudioSource::New({"", backend, 10s, 150ms});
  std::thread feeder([&] {
    while (!backend->Live()) std::this_thread::sleep_for(1ms);
    backend->Deliver(3);
  });
  ASSERT_FALSE(sys->Start(base::Context::Background()));
  feeder.join();
  const auto t0 = base::Clock::now();
  sys->Close();
  EXPECT_EQ(Drain(*sys).size(), 1u);
  // No delivery follows the Close, so the queue closes only after the full drain limit.
  EXPECT_GE(base::Clock::now() - t0, 150ms);
  EXPECT_FALSE(backend->Live());
}

TEST(PulseSources, SecondStartAndOpenFailure) {
  auto backend = std::make_shared<FakeBackend>();
  auto mic = MicSource::New({"", backend});
  auto sys = SystemAudioSource::New({"", backend, 2s});
  ASSERT_FALSE(mic->Start(base::Context::Background()));
  EXPECT_EQ(mic->Start(base::Context::Background()).message(), "pulse: already started");
  mic->Close();
  Drain(*mic);

  backend->openErr = base::Errorf("pulse: init context: {}: Connection refused", ErrDeviceNotFound);
  base::Error err = sys->Start(base::Context::Background());
  EXPECT_TRUE(base::Is(err, ErrDeviceNotFound));
  // The source counts as started even though its open failed, so it still can't be started again.
  EXPECT_EQ(sys->Start(base::Context::Background()).message(), "pulse: already started");
}

TEST(SystemAudioSource, StartsOnceAudioFlows) {
  auto backend = std::make_shared<FakeBackend>();
  auto sys = SystemAudioSource::New({"", backend, 10s});
  std::thread feeder([&] {
    while (!backend->Live()) std::this_thread::sleep_for(1ms);
    // The delay shows that Start waits for the first audio instead of returning as soon as the
    // stream opens.
    std::this_thread::sleep_for(50ms);
    backend->Deliver(3, 64, 8);
  });
  auto ctx = base::Context::Background().WithCancel();
  EXPECT_FALSE(sys->Start(ctx));
  feeder.join();
  EXPECT_EQ(backend->lastDevice, kDefaultMonitor);
  EXPECT_EQ(sys->Format(), (tapedeck::Format{48000, 2, 32, true}));
  // A dying stream only stops delivering; the source stays open.
  backend->Fail();
  EXPECT_FALSE(sys->Frames()->closed());
  ctx.Cancel();
  EXPECT_EQ(Drain(*sys).size(), 1u);
  EXPECT_FALSE(sys->Err());
}

TEST(SystemAudioSource, NoAudioOrCancelDuringStart) {
  {
    auto backend = std::make_shared<FakeBackend>();
    // The first-audio timeout is 150 ms and nothing is delivered, so Start gives up with the
    // permission-denied error below.
    auto sys = SystemAudioSource::New({"", backend, 150ms});
    base::Error err = sys->Start(base::Context::Background());
    EXPECT_TRUE(base::Is(err, ErrPermissionDenied));
    EXPECT_EQ(err.message(),
              "tapedeck: permission denied: timeout waiting for first audio frame from PulseAudio");
    EXPECT_FALSE(backend->Live()) << "the stream is released";
    EXPECT_TRUE(sys->Frames()->closed());
    // The callbacks were cleared at teardown, so this reaches nothing.
    backend->Deliver(1);  // after teardown: ignored
  }
  {
    auto backend = std::make_shared<FakeBackend>();
    auto sys = SystemAudioSource::New({"", backend, 10s});
    // The context's 100 ms deadline comes before the 10 s first-audio timeout, so the context's
    // error is what Start returns.
    auto ctx = base::Context::Background().WithTimeout(100ms);
    base::Error err = sys->Start(ctx);
    EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded));
    EXPECT_FALSE(backend->Live());
  }
}

}  // namespace
}  // namespace tapedeck::pulse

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
    if (openErr) return openErr;
    cb = std::move(callbacks);
    live = true;
    tapedeck::Format f = kind == SampleKind::kS16Mono ? tapedeck::Format{44100, 1, 16, false}
                                                      : tapedeck::Format{48000, 2, 32, true};
    return std::unique_ptr<Stream>(std::make_unique<FakeStream>(this, f));
  }

  // Plays the server's thread: delivers a block whose bytes all equal `tag`.
  void Deliver(uint8_t tag, size_t bytes = 64, int64_t frames = 32) {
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

TEST(MicSource, FullQueueDropsOldestAndCounts) {
  auto backend = std::make_shared<FakeBackend>();
  auto mic = MicSource::New({"", backend});
  auto ctx = base::Context::Background().WithCancel();
  ASSERT_FALSE(mic->Start(ctx));
  EXPECT_EQ(backend->lastDevice, kDefaultSource);
  EXPECT_EQ(mic->Format(), (tapedeck::Format{44100, 1, 16, false}));

  for (int i = 0; i < 33; ++i) backend->Deliver(static_cast<uint8_t>(i));
  EXPECT_EQ(mic->Frames()->size(), 32u);
  EXPECT_EQ(mic->Drops(), 1);

  ctx.Cancel();
  auto frames = Drain(*mic);
  ASSERT_EQ(frames.size(), 32u);
  EXPECT_EQ(frames.front().Data[0], 1) << "the oldest block is the one discarded";
  EXPECT_EQ(frames.back().Data[0], 32);
  EXPECT_EQ(frames.front().NumFrames, 32);
  EXPECT_FALSE(mic->Err());
  EXPECT_FALSE(backend->Live());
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
    EXPECT_EQ(static_cast<bool>(mic->Err()), c.disconnected);
  }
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
  EXPECT_EQ(sys->Start(base::Context::Background()).message(), "pulse: already started");
}

TEST(SystemAudioSource, StartsOnceAudioFlows) {
  auto backend = std::make_shared<FakeBackend>();
  auto sys = SystemAudioSource::New({"", backend, 10s});
  std::thread feeder([&] {
    while (!backend->Live()) std::this_thread::sleep_for(1ms);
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
    auto sys = SystemAudioSource::New({"", backend, 150ms});
    base::Error err = sys->Start(base::Context::Background());
    EXPECT_TRUE(base::Is(err, ErrPermissionDenied));
    EXPECT_EQ(err.message(),
              "tapedeck: permission denied: timeout waiting for first audio frame from PulseAudio");
    EXPECT_FALSE(backend->Live()) << "the stream is released";
    EXPECT_TRUE(sys->Frames()->closed());
    backend->Deliver(1);  // after teardown: ignored
  }
  {
    auto backend = std::make_shared<FakeBackend>();
    auto sys = SystemAudioSource::New({"", backend, 10s});
    auto ctx = base::Context::Background().WithTimeout(100ms);
    base::Error err = sys->Start(ctx);
    EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded));
    EXPECT_FALSE(backend->Live());
  }
}

}  // namespace
}  // namespace tapedeck::pulse

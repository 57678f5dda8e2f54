/*
 * Feeds a browser tab's pushed 16-bit mono PCM into a capture session. Each PushSource queues
 * chunks from request threads, and its pump thread turns them into timestamped frames on the
 * output queue until the context ends or the consumer stops. The factory builds a me and a them
 * source, wraps each in its processing chain and hands both to a SessionAdapter. Session routes
 * pushes by track name and forwards everything else to the adapter.
 */
#include "record/tab.h"

#include "record/mute.h"
#include "record/peak.h"
#include "record/watchdog.h"
#include "tapedeck/resample.h"

namespace record::tab {

const base::Error ErrUnknownTrack = base::Error::Sentinel("дорожка не me и не them");
const base::Error ErrOddLength = base::Error::Sentinel("длина куска не кратна сэмплу Int16");
const base::Error ErrEnded = base::Error::Sentinel("дорожка закрыта");
const base::Error ErrQueueFull = base::Error::Sentinel("очередь кусков переполнена");

PushSource::PushSource(int rate) : format_{rate, 1, 16, false} {}

PushSource::~PushSource() {
  if (pump_.joinable()) pump_.join();
}

base::Error PushSource::Start(const base::Context& ctx) {
  // exchange makes a second Start fail instead of starting a second pump over the same queues.
  if (started_.exchange(true)) return base::Error::New("tab: already started");
  pump_ = std::thread([this, ctx] { Pump(ctx); });
  return {};
}

void PushSource::Pump(base::Context ctx) {
  for (;;) {
    std::vector<uint8_t> chunk;
    if (in_.Take(chunk, ctx) != base::TakeStatus::kOk) break;
    tapedeck::Frame f;
    // Mono 16-bit means two bytes per frame, so a 640-byte chunk is 320 frames; Session::Push has
    // already refused odd lengths.
    f.NumFrames = static_cast<int64_t>(chunk.size() / 2);
    f.Data = std::move(chunk);
    f.Timestamp = tapedeck::Time::Now();
    // A non-empty error from Put ends the pump without taking further chunks.
    if (out_->Put(std::move(f), ctx)) break;
  }
  // Chunks still waiting are dropped with the queue.
  End();
  out_->Close();
}

void PushSource::End() { ended_.store(true); }

base::Error PushSource::Close() {
  // The pump goes on until the token ends; pushes are refused from now.
  End();
  return {};
}

base::Error PushSource::push(std::vector<uint8_t> pcm) {
  if (ended_.load()) return ErrEnded;
  // TryPut does not wait: once queueChunks chunks are waiting, the push is refused at once.
  if (!in_.TryPut(pcm)) return ErrQueueFull;
  return {};
}

base::Error Session::Push(std::string_view track, std::vector<uint8_t> pcm) {
  auto it = sources_.find(std::string(track));
  if (it == sources_.end()) return ErrUnknownTrack;
  if (pcm.size() % 2 != 0) return ErrOddLength;
  return it->second->push(std::move(pcm));
}

namespace {

std::shared_ptr<tapedeck::Source> Chain(std::shared_ptr<tapedeck::Source> src, int rate,
                                        std::shared_ptr<LevelCell> cell) {
  // The resampler is left out when the page already sends 16 kHz.
  if (rate != targetRate) src = tapedeck::NewResamplingSource(std::move(src), targetRate);
  src = NewWatcher(std::move(src), std::move(cell));
  return NewWatchdog(std::move(src), DefaultThreshold);
}

}  // namespace

base::Result<std::shared_ptr<TabSession>> Factory::NewTabSession(const std::filesystem::path& meetingDir, int rate) {
  if (rate < minRate || rate > maxRate) {
    return base::Error::New(fmt::format("частота {} вне {}..{}", rate, minRate, maxRate));
  }
  auto me = std::make_shared<PushSource>(rate);
  auto them = std::make_shared<PushSource>(rate);
  SessionAdapter::Shared shared;
  // Only me passes through the muter, which sits ahead of its resampler and reads the shared
  // micMuted flag.
  auto meChain = Chain(NewMuter(me, shared.micMuted), rate, shared.me);
  auto themChain = Chain(them, rate, shared.them);
  auto adapter = SessionAdapter::New(meetingDir, shared, meChain, themChain, base::SLogger::Text(base::Level::kInfo));
  if (!adapter) return adapter.error();
  return std::shared_ptr<TabSession>(
      std::make_shared<Session>(*adapter, std::map<std::string, std::shared_ptr<PushSource>>{{"me", me}, {"them", them}}));
}

}  // namespace record::tab

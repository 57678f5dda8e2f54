// Browser-tab recording, server side: the page captures the tab's sound and
// the browser's microphone, converts both to 16-bit PCM and pushes chunks;
// here they become the two tracks of an ordinary capture session, so the
// meeting folder looks exactly like a system-audio recording.
//
// Chains (the muter sits before the resampler here):
//   me:   pushed -> muter -> [16 kHz] -> level meter -> watchdog
//   them: pushed ->          [16 kHz] -> level meter -> watchdog
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/queue.h"
#include "record/capture.h"
#include "record/recorder.h"
#include "tapedeck/source.h"

namespace record::tab {

inline constexpr int minRate = 8000;
inline constexpr int maxRate = 192000;
inline constexpr int targetRate = 16000;
// Chunks a track holds before pushes are refused: about 16 s of audio at
// the page's cadence, enough to ride out disk or scheduling hiccups.
inline constexpr size_t queueChunks = 64;

extern const base::Error ErrUnknownTrack;  // "дорожка не me и не them"
extern const base::Error ErrOddLength;     // "длина куска не кратна сэмплу Int16"
extern const base::Error ErrEnded;         // "дорожка закрыта"
extern const base::Error ErrQueueFull;     // "очередь кусков переполнена"

// A source fed from outside with chunks of signed 16-bit mono PCM.
class PushSource final : public tapedeck::Source {
 public:
  explicit PushSource(int rate);
  ~PushSource() override;

  base::Error Close() override;
  base::Error Err() override { return {}; }
  tapedeck::Format Format() override { return format_; }
  std::shared_ptr<tapedeck::FrameQueue> Frames() override { return out_; }
  base::Error Start(const base::Context& ctx) override;

  // Never blocks: ErrEnded once the source is closed or its pump stopped,
  // ErrQueueFull when queueChunks chunks are waiting already.
  base::Error push(std::vector<uint8_t> pcm);
  // Chunks waiting for the pump.
  size_t queued() const { return in_.size(); }

 private:
  void Pump(base::Context ctx);
  void End();

  const tapedeck::Format format_;
  base::Queue<std::vector<uint8_t>> in_{queueChunks};
  // No spare room: each frame waits for the consumer.
  const std::shared_ptr<tapedeck::FrameQueue> out_ = std::make_shared<tapedeck::FrameQueue>(0);
  std::atomic<bool> ended_{false};
  std::atomic<bool> started_{false};
  std::thread pump_;
};

// A browser-tab meeting's session.
class Session final : public TabSession, public Peeker, public TrackStatuser, public MicMuter, public FailureReporter {
 public:
  Session(std::shared_ptr<SessionAdapter> adapter, std::map<std::string, std::shared_ptr<PushSource>> sources)
      : adapter_(std::move(adapter)), sources_(std::move(sources)) {}

  base::Error Run(const base::Context& ctx) override { return adapter_->Run(ctx); }
  // Any request thread; the chunk becomes the session's.
  base::Error Push(std::string_view track, std::vector<uint8_t> pcm) override;
  PeakLevels Peaks() override { return adapter_->Peaks(); }
  std::vector<TrackStatus> TrackStatuses() override { return adapter_->TrackStatuses(); }
  void SetMicMuted(bool on) override { adapter_->SetMicMuted(on); }
  bool TrackFailed() override { return adapter_->TrackFailed(); }

 private:
  std::shared_ptr<SessionAdapter> adapter_;
  const std::map<std::string, std::shared_ptr<PushSource>> sources_;
};

// Builds tab sessions; has no state.
class Factory final : public TabSessionFactory {
 public:
  // Error "частота %d вне 8000..192000" for a rate outside the bounds.
  base::Result<std::shared_ptr<TabSession>> NewTabSession(const std::filesystem::path& meetingDir,
                                                          int rate) override;
};

}  // namespace record::tab

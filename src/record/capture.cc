#include "record/capture.h"

#include <sys/stat.h>

#include "base/log.h"
#include "record/mute.h"
#include "record/watchdog.h"
#include "tapedeck/pulse/capture.h"
#include "tapedeck/resample.h"
#include "tapedeck/wav_writer.h"

namespace record {

base::Result<std::shared_ptr<SessionAdapter>> SessionAdapter::New(const std::filesystem::path& dir, Shared shared,
                                                                  std::shared_ptr<tapedeck::Source> me,
                                                                  std::shared_ptr<tapedeck::Source> them,
                                                                  base::SLogger logger) {
  auto a = std::make_shared<SessionAdapter>();
  a->shared_ = std::move(shared);
  a->mePath_ = dir / "me.wav";
  a->themPath_ = dir / "them.wav";
  tapedeck::Config cfg;
  cfg.Tracks = {{std::move(me), a->mePath_.string(), "me"}, {std::move(them), a->themPath_.string(), "them"}};
  cfg.Logger = std::move(logger);
  // The session holds the callback, the adapter holds the session: a raw
  // pointer avoids a cycle and the adapter outlives every call.
  SessionAdapter* self = a.get();
  cfg.OnEvent = [self](const tapedeck::Event& ev) { self->OnEvent(ev); };
  auto session = tapedeck::Session::New(std::move(cfg));
  if (!session) return session.error();
  a->session_ = std::move(*session);
  return a;
}

void SessionAdapter::OnEvent(const tapedeck::Event& ev) {
  const bool ended = ev.Kind == tapedeck::EventKind::EventTrackEnded;
  const bool failing = ev.Err && (ended || ev.Kind == tapedeck::EventKind::EventError);
  std::lock_guard<std::mutex> l(mu_);
  if (failing && reported_.insert(ev.Track).second) {
    // Shown at once (the page's fault lamp), not only at the stop: a
    // device that went away ends its track here, a failed write (a full
    // disk) stops the track's writing long before its source closes. The
    // other track keeps recording. Said once per track.
    base::Logf("запись: сбой дорожки {}: {}", ev.Track, ev.Err);
    failed_ = true;
  }
  if (ended) trackErr_[ev.Track] = ev.Err;
}

PeakLevels SessionAdapter::Peaks() { return {LoadLevel(*shared_.me), LoadLevel(*shared_.them)}; }

void SessionAdapter::SetMicMuted(bool on) { shared_.micMuted->store(on); }

std::vector<TrackStatus> SessionAdapter::TrackStatuses() {
  auto recorded = [](const std::filesystem::path& p) -> bool {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && st.st_size > tapedeck::wav::HeaderSize;
  };
  std::vector<TrackStatus> out{{"me", recorded(mePath_), {}, ""}, {"them", recorded(themPath_), {}, ""}};
  std::lock_guard<std::mutex> l(mu_);
  for (auto& t : out) {
    auto it = trackErr_.find(t.Label);
    if (it != trackErr_.end()) t.Err = it->second;
  }
  return out;
}

base::Result<std::shared_ptr<SessionRunner>> Factory::NewSession(const std::filesystem::path& meetingDir) {
  std::shared_ptr<tapedeck::Source> mic =
      MakeMic ? MakeMic()
              : tapedeck::pulse::MicSource::New(
                    {.Device = !MicOverride.empty() || !MicChoice ? MicOverride : MicChoice(), .backend = nullptr});
  std::shared_ptr<tapedeck::Source> sys =
      MakeSystemAudio ? MakeSystemAudio()
                      : tapedeck::pulse::SystemAudioSource::New({.Device = MonitorOverride, .backend = nullptr});
  SessionAdapter::Shared shared;

  // A device's rate is unknown until it starts, so the resampler always
  // goes in; at 16 kHz already it passes the samples through.
  auto me = tapedeck::NewResamplingSource(mic, kTargetRate);
  me = NewMuter(me, shared.micMuted);
  me = NewWatcher(me, shared.me);
  me = NewWatchdog(me, DefaultThreshold);

  auto them = tapedeck::NewResamplingSource(sys, kTargetRate);
  them = NewWatcher(them, shared.them);
  them = NewWatchdog(them, DefaultThreshold);

  auto a = SessionAdapter::New(meetingDir, shared, me, them,
                               Logger ? *Logger : base::SLogger::Text(base::Level::kInfo));
  if (!a) return a.error();
  return std::shared_ptr<SessionRunner>(*a);
}

}  // namespace record

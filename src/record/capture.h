// The capture factory of ordinary meetings and the session adapter that
// shows a two-track capture session to the Recorder.
//
// Chains, each ending in the 3 s stall watchdog so that a device that
// silently stops delivering ends its track instead of hanging the session:
//   me:   microphone   -> 16 kHz -> muter -> level meter -> watchdog
//   them: system audio -> 16 kHz ->          level meter -> watchdog
// So me.wav is 16 kHz mono 16-bit integer PCM and them.wav 16 kHz 32-bit
// float with the channel count the sound server delivers.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "record/peak.h"
#include "record/recorder.h"
#include "tapedeck/session.h"
#include "tapedeck/source.h"

namespace record {

inline constexpr int kTargetRate = 16000;

// Recorder capabilities over a capture session with tracks `me` and `them`
// in one meeting folder. Builders of such sessions share it.
class SessionAdapter : public SessionRunner,
                       public Peeker,
                       public TrackStatuser,
                       public MicMuter,
                       public FailureReporter {
 public:
  struct Shared {
    std::shared_ptr<LevelCell> me = std::make_shared<LevelCell>(0);
    std::shared_ptr<LevelCell> them = std::make_shared<LevelCell>(0);
    std::shared_ptr<std::atomic<bool>> micMuted = std::make_shared<std::atomic<bool>>(false);
  };

  // Builds the session over the two chains (me first). `logger` goes to the
  // session.
  static base::Result<std::shared_ptr<SessionAdapter>> New(const std::filesystem::path& dir, Shared shared,
                                                           std::shared_ptr<tapedeck::Source> me,
                                                           std::shared_ptr<tapedeck::Source> them,
                                                           base::SLogger logger);

  base::Error Run(const base::Context& ctx) override { return session_->Run(ctx); }
  PeakLevels Peaks() override;
  // `Recorded`: the file exists and holds more than the WAV header.
  std::vector<TrackStatus> TrackStatuses() override;
  void SetMicMuted(bool on) override;
  bool TrackFailed() override { return failed_.load(); }

  SessionAdapter() = default;  // for make_shared; use New

 private:
  void OnEvent(const tapedeck::Event& ev);

  std::unique_ptr<tapedeck::Session> session_;
  Shared shared_;
  std::filesystem::path mePath_, themPath_;
  std::mutex mu_;
  std::map<std::string, base::Error> trackErr_;
  std::set<std::string> reported_;  // tracks whose failure was logged
  std::atomic<bool> failed_{false};
};

// Builds ordinary meetings' sessions from the microphone and system audio.
class Factory : public SessionFactory {
 public:
  // Source names from the configuration; empty: the defaults (the default
  // source, the monitor of the default sink).
  std::string MicOverride;
  std::string MonitorOverride;
  // The microphone chosen on the page, asked at every start when
  // MicOverride is empty; null or empty: the default source.
  std::function<std::string()> MicChoice;

  // Device makers, for tests; null: the PulseAudio sources.
  std::function<std::shared_ptr<tapedeck::Source>()> MakeMic;
  std::function<std::shared_ptr<tapedeck::Source>()> MakeSystemAudio;
  // Where the session logs; the default: text lines on standard error,
  // information and above.
  std::optional<base::SLogger> Logger;

  base::Result<std::shared_ptr<SessionRunner>> NewSession(const std::filesystem::path& meetingDir) override;
};

}  // namespace record

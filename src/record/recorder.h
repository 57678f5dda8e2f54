// The Recorder: the one object through which the program records meetings.
//
// It creates the meeting folder, builds one capture session per meeting
// through a session factory, runs it on its own task, exposes live levels,
// mute and the current meeting's name, forwards audio pushed from a browser
// tab, writes the meeting's human name into manifest.json when the session
// ends, and turns the session's outcome into a StopResult.
//
// At most one meeting is recorded at a time. States:
//   idle -> starting -> recording -> stopping -> idle
// A start is refused in every state but idle. A session that ends by itself
// leaves the recorder recording with Levels().failed set until Stop.
//
// Every public operation may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "base/result.h"
#include "journal/manifest.h"

namespace record {

extern const base::Error ErrAlreadyRecording;  // "запись уже идёт"
extern const base::Error ErrNotRecording;      // "запись не идёт"
extern const base::Error ErrNotTabRecording;   // "запись из вкладки не идёт"
extern const base::Error ErrTabUnavailable;    // "запись из вкладки не настроена"

// Reason texts of StopResult.
inline constexpr std::string_view kReasonDisconnected = "устройство отключилось";
inline constexpr std::string_view kReasonUnknown = "причина неизвестна";

// One track's state at stop.
struct TrackStatus {
  std::string Label;
  bool Recorded = false;  // the track's file holds audio
  base::Error Err;        // why the track ended early, empty when it did not
  std::string Reason;     // filled in by the stop result
};

enum StopOutcome : int {
  StopComplete = 0,
  StopPartial = 1,
  StopFailed = 2,
};

struct StopResult {
  StopOutcome Outcome = StopComplete;
  std::vector<TrackStatus> Tracks;
  // A session-level reason, set when the session failed but no track did.
  std::string reason;

  // "запись не удалась: ..." with every track reason and the session reason;
  // meant for failed and partial outcomes.
  std::string Summary() const;
};

// Levels() snapshot.
struct LevelsSnapshot {
  double me = 0;
  double them = 0;
  int64_t elapsedMs = 0;
  // The session ended by itself before Stop, or one of its tracks failed
  // (a write or device failure) while the other may still record.
  bool failed = false;
  // Said before and during a recording, empty when all is well: the
  // records folder's disk is nearly full (FreeSpaceWarning).
  std::string warning;
};

// About ten minutes of both tracks of an ordinary meeting (16-bit mono and
// 32-bit float stereo at 16 kHz).
inline constexpr uint64_t kLowSpaceBytes = uint64_t(16000) * (2 + 8) * 600;

// A warning text when the file system that holds `root` (or would hold it:
// its nearest existing parent) has less than `need` bytes free; empty
// otherwise, and when the free space cannot be read.
std::string FreeSpaceWarning(const std::filesystem::path& root, uint64_t need = kLowSpaceBytes);

// ---- What a session offers --------------------------------------------
//
// A session object implements SessionRunner and any of the capabilities
// below; the recorder discovers them when it starts the session.

class SessionRunner {
 public:
  virtual ~SessionRunner() = default;
  // Records until `ctx` is cancelled (or every track has ended) and the
  // files are finalised.
  virtual base::Error Run(const base::Context& ctx) = 0;
};

struct PeakLevels {
  double me = 0;
  double them = 0;
};

// Live levels, 0..1 each. Cheap, called every 100 ms.
class Peeker {
 public:
  virtual ~Peeker() = default;
  virtual PeakLevels Peaks() = 0;
};

// Per-track state, `me` first; Reason left empty.
class TrackStatuser {
 public:
  virtual ~TrackStatuser() = default;
  virtual std::vector<TrackStatus> TrackStatuses() = 0;
};

// Whether a track has already ended with an error (a write or device
// failure) while the session may still run. Cheap, called every 100 ms.
class FailureReporter {
 public:
  virtual ~FailureReporter() = default;
  virtual bool TrackFailed() = 0;
};

class MicMuter {
 public:
  virtual ~MicMuter() = default;
  virtual void SetMicMuted(bool on) = 0;
};

// A session fed with audio pushed from a browser tab.
class TabSession : public SessionRunner {
 public:
  // Hands one chunk of 16-bit PCM to track `me` or `them`. Never blocks.
  // The chunk becomes the session's.
  virtual base::Error Push(std::string_view track, std::vector<uint8_t> pcm) = 0;
};

class SessionFactory {
 public:
  virtual ~SessionFactory() = default;
  virtual base::Result<std::shared_ptr<SessionRunner>> NewSession(
      const std::filesystem::path& meetingDir) = 0;
};

class TabSessionFactory {
 public:
  virtual ~TabSessionFactory() = default;
  virtual base::Result<std::shared_ptr<TabSession>> NewTabSession(
      const std::filesystem::path& meetingDir, int sampleRate) = 0;
};

// Saves clipboard attachments into the meeting folder while `ctx` is live;
// returns promptly once it is cancelled.
class ClipGrabber {
 public:
  virtual ~ClipGrabber() = default;
  virtual void Run(const base::Context& ctx, const std::filesystem::path& meetingDir) = 0;
};

// Told of each meeting's start and of its end: the live transcript work
// hangs here (record/live.h). Both calls must return promptly.
class MeetingWatcher {
 public:
  virtual ~MeetingWatcher() = default;
  // The session is running and writing the meeting's tracks in dir.
  virtual void Started(const std::string& name, const std::filesystem::path& dir) = 0;
  // The tracks are closed and the manifest is written.
  virtual void Stopped(const std::string& name, const std::filesystem::path& dir) = 0;
};

// Turns a session's Run result and its track statuses into a StopResult.
// `tracks` is null when the session offers no track statuses.
StopResult buildStopResult(const base::Error& runErr, TrackStatuser* tracks);

struct StartOptions {
  bool Tab = false;    // record from a browser tab
  int Rate = 0;        // the tab's sample rate
  bool MicMuted = false;
};

class Recorder {
 public:
  struct Deps {
    std::filesystem::path Root;                 // the records root
    std::shared_ptr<SessionFactory> Factory;    // ordinary meetings
    std::shared_ptr<TabSessionFactory> Tab;     // may be null
    std::shared_ptr<ClipGrabber> Clips;         // may be null
    // Random bytes for meeting folder names; null: the system's.
    journal::RandomSource Random;
    std::shared_ptr<MeetingWatcher> Watcher;    // may be null
  };

  explicit Recorder(Deps deps);
  // Stops a running recording and waits for it.
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Returns the new meeting's folder name.
  base::Result<std::string> Start(std::string_view humanName);
  base::Result<std::string> StartTab(std::string_view humanName, int rate);
  base::Result<std::string> StartWith(std::string_view humanName, StartOptions opts);

  // Blocks until the session has finalised its files and the manifest holds
  // the human name. ErrNotRecording when idle.
  base::Result<StopResult> Stop();

  // Stops a running recording, or waits for a start or a stop already
  // under way, and returns once no meeting's files are being written: the
  // quit paths call it so that the process never ends while headers and
  // the manifest are still being finalised.
  void Finish();
  // Recording, starting or still finalising a stop.
  bool Busy() const;

  bool Recording() const;
  // Non-empty from a successful start until Stop has fully finished.
  std::string CurrentName() const;
  // Replaces the human name when `folder` is the current meeting.
  void SetHumanName(std::string_view folder, std::string_view humanName);
  // The human name of the current meeting (as cleaned at the start or set
  // since); empty when idle or when none was given.
  std::string CurrentHumanName() const;

  base::Error SetMicMuted(bool on);
  bool MicMuted() const;

  // ErrNotTabRecording unless a browser-tab meeting is running.
  base::Error PushTab(std::string_view track, std::vector<uint8_t> pcm);

  LevelsSnapshot Levels() const;

 private:
  struct Run;
  void RunTask(const std::shared_ptr<Run>& run);
  void WriteHumanName(const Run& run);

  const Deps deps_;

  mutable std::mutex mu_;
  // Present exactly while a meeting is being recorded.
  std::shared_ptr<Run> run_;
  std::string name_;
  std::string humanName_;
  std::shared_ptr<Peeker> peeker_;
  std::shared_ptr<TrackStatuser> tracker_;
  std::shared_ptr<TabSession> tab_;
  std::shared_ptr<MicMuter> mic_;
  std::shared_ptr<FailureReporter> failures_;
  bool micMuted_ = false;
  std::chrono::steady_clock::time_point started_;
  base::Error runErr_;
  bool starting_ = false;
  // The free-space warning, read again at most every few seconds.
  mutable std::mutex spaceMu_;
  mutable std::chrono::steady_clock::time_point spaceAt_{};
  mutable std::string space_;
  std::string SpaceWarning() const;

  int stopping_ = 0;  // Stop calls past taking the run, not yet finished
  // Signalled when a start or a stop ends.
  std::condition_variable settled_;
};

}  // namespace record

// What the HTTP interface needs of the recorder and the processing job.
//
// The recorder is asked whether it also offers the optional extras
// (MicRecorder, TabRecorder, HumanNameSetter) with dynamic_cast; a missing
// extra gives the route's "not configured" answer.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "record/recorder.h"

namespace handler {

// Owned here: the processor returns them and the routes map them.
extern const base::Error ErrBusy;   // "разбор уже идёт"
extern const base::Error ErrNoWAV;  // "нет ни them.wav, ни me.wav"

class Recorder {
 public:
  virtual ~Recorder() = default;
  // Folder name of the meeting being recorded; empty when idle.
  virtual std::string CurrentName() const = 0;
  virtual record::LevelsSnapshot Levels() const = 0;
  virtual bool Recording() const = 0;
  virtual base::Result<std::string> Start(std::string_view humanName) = 0;
  virtual base::Result<record::StopResult> Stop() = 0;
};

class MicRecorder {
 public:
  virtual ~MicRecorder() = default;
  virtual bool MicMuted() const = 0;
  virtual base::Error SetMicMuted(bool on) = 0;
  virtual base::Result<std::string> StartWith(std::string_view humanName, record::StartOptions opts) = 0;
};

class TabRecorder {
 public:
  virtual ~TabRecorder() = default;
  virtual base::Result<std::string> StartTab(std::string_view humanName, int rate) = 0;
  virtual base::Error PushTab(std::string_view track, std::vector<uint8_t> pcm) = 0;
};

// The human name of the meeting being recorded: kept by the recorder until
// the recording ends (the manifest has it only then).
class HumanNameSetter {
 public:
  virtual ~HumanNameSetter() = default;
  virtual void SetHumanName(std::string_view folder, std::string_view humanName) = 0;
  // Empty when idle or when the meeting has no human name.
  virtual std::string CurrentHumanName() const = 0;
};

// Progress of the running processing job.
struct ProcessStatus {
  std::string Meeting;
  std::string Stage;
  int Cells = 0;  // 0..20
  std::string Line;
};

class Processor {
 public:
  virtual ~Processor() = default;
  // Runs the whole job for meeting `name` and returns when it ends. `ctx`
  // is not the job's cancellation: only Cancel stops it.
  virtual base::Error Process(const base::Context& ctx, std::string_view name, int speakers) = 0;
  virtual void Cancel() = 0;
  // The status and whether a job runs; the status means nothing when not.
  virtual std::pair<ProcessStatus, bool> Status() = 0;
};

}  // namespace handler

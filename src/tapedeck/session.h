// A capture session: several sources recorded at once, each into its own
// file, and manifest.json when all of them have ended.
//
// A session knows nothing of meetings. It is stopped by cancelling the
// context given to Run; Run returns once every track has flushed and closed
// its file and the manifest is written. One failing track never stops the
// others.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "tapedeck/source.h"
#include "tapedeck/wav_writer.h"

namespace tapedeck {

enum class EventKind : int {
  EventStarted = 0,         // all sources started and all writers created
  EventFlushed = 1,         // one per track per flush interval, success or not
  EventFrameDropped = 2,    // reserved; the session never emits it
  EventTrackEnded = 3,      // a track's writer finished; Err is its end reason
  EventError = 4,           // a flush, write or segment rotation failed
  EventSegmentRotated = 5,  // a new segment file was opened
};

struct Event {
  EventKind Kind = EventKind::EventStarted;
  std::string Track;  // label, or empty for session-wide events
  base::Error Err;
  std::map<std::string, std::string> Extra;  // unused by the session
};

struct Track {
  std::shared_ptr<tapedeck::Source> Source;
  std::string Path;
  std::string Label;  // unique; used in the manifest, events and errors
};

struct Config {
  std::vector<Track> Tracks{};  // at least one
  // Header refresh and storage flush period of every track; <= 0: 2 s.
  // Flushes run beside the writing, so a slow disk sync delays neither the
  // frames being appended nor the sources (writers must therefore take
  // Flush concurrently with WriteFrame, as the WAV writer does).
  base::Clock::duration FlushInterval{};
  // > 0: each track is split into files of this length (wall time from the
  // track's start), named by segmentPath; <= 0: one file per track.
  base::Clock::duration SegmentDuration{};
  base::SLogger Logger{};  // default-constructed: discards everything
  tapedeck::WriterFactory WriterFactory{};  // empty: wav::Create
  // Called synchronously from the calling thread and from every track's
  // writer and flusher threads at once: must be thread-safe and quick.
  std::function<void(const Event&)> OnEvent{};
};

class Session {
 public:
  static base::Result<std::unique_ptr<Session>> New(Config cfg);

  // Records until ctx is cancelled and every source has closed its queue.
  // Returns the joined track errors. Once per session.
  //
  // Besides closing every source after its track ended, the session asks
  // every source to Close as soon as ctx is cancelled, so a source that
  // ignores cancellation cannot keep the session alive.
  //
  // A track's `drops` in the manifest is the DropsOf its source, and a
  // track that lost frames says so in the log when it ends.
  base::Error Run(const base::Context& ctx);

  const Config& config() const { return cfg_; }

  // Per-track counters and end reason; internal to the session.
  struct TrackState;

 private:
  explicit Session(Config cfg) : cfg_(std::move(cfg)) {}
  void emit(EventKind kind, const std::string& track, const base::Error& err) const;
  base::Error runWriter(const Track& t, std::unique_ptr<Writer> w, TrackState& st,
                        const base::Context& ctx) const;

  Config cfg_;
  bool ran_ = false;
};

// Segment n of a track file: "me.wav", 1 -> "me-001.wav"; 1000 ->
// "me-1000.wav". The extension is what follows the last dot of the base name.
std::string segmentPath(std::string_view base, int n);

// "track %q: %w", with " (write: %w)" when both errors exist; empty when
// neither does.
base::Error joinTrackError(const std::string& label, const base::Error& sourceErr,
                           const base::Error& writeErr);

}  // namespace tapedeck

/*
 * Records several sources at once, each into its own file, then writes a session manifest.
 * Session::New validates the tracks and fills in defaults. Run starts every source and creates
 * every writer, undoing the earlier ones if a step fails, then runs runWriter on one thread per
 * track and joins them all. Each runWriter loop takes frames from its source's queue, appends
 * them, rotates segment files, and hands periodic flushes to a backgroundFlusher, keeping counters
 * in a TrackState that Run reads. After every track has ended, Run closes the sources, joins their
 * errors and writes the manifest when all track files sit in one folder.
 */
#include "tapedeck/session.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/notifier.h"
#include "base/queue.h"
#include "base/quote.h"
#include "base/timefmt.h"
#include "journal/manifest.h"

namespace tapedeck {

namespace fs = std::filesystem;
using base::Clock;

namespace {

constexpr Clock::duration kDefaultFlushInterval = std::chrono::seconds(2);

base::SysTime wallNow() { return std::chrono::system_clock::now(); }

// The folder a track file lies in, spelled the same way for equal folders.
fs::path folderOf(const std::string& path) {
  // "rec/me.wav" run from /data gives /data/rec, and a bare "me.wav" gives the current directory;
  // if no absolute form can be computed, the relative one is kept.
  fs::path dir = fs::path(path).parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  if (ec) abs = dir;
  abs = abs.lexically_normal();
  // Normalizing "/data/rec/." leaves "/data/rec/" with no filename; dropping the trailing
  // separator makes it equal "/data/rec", while a root path is kept as is.
  if (!abs.has_filename() && abs.has_parent_path() && abs != abs.root_path()) abs = abs.parent_path();
  return abs;
}

}  // namespace

std::string segmentPath(std::string_view base, int n) {
  // A dot counts only after the last slash: "a.d/me" gives "a.d/me-001" with no extension, and
  // "me.take.wav" gives "me.take-001.wav".
  const size_t slash = base.rfind('/');
  const size_t dot = base.rfind('.');
  std::string_view stem = base, ext;
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    stem = base.substr(0, dot);
    ext = base.substr(dot);
  }
  return fmt::format("{}-{:03d}{}", stem, n, ext);
}

base::Error joinTrackError(const std::string& label, const base::Error& sourceErr,
                           const base::Error& writeErr) {
  // The source error leads and the write error follows in parentheses; a single error is prefixed
  // with the quoted label alone.
  if (sourceErr && writeErr)
    return base::Errorf("track {}: {} (write: {})", base::Quote(label), sourceErr, writeErr);
  if (sourceErr) return base::Errorf("track {}: {}", base::Quote(label), sourceErr);
  if (writeErr) return base::Errorf("track {}: {}", base::Quote(label), writeErr);
  return {};
}

// Filled by a track's writer thread in runWriter and finalizeTrackState, and read by Run for the
// manifest after that thread has been joined; mu guards each access.
struct Session::TrackState {
  std::mutex mu;
  base::SysTime startedAt{};
  base::SysTime endedAt{};
  int64_t framesWritten = 0;
  int64_t bytesWritten = 0;
  int64_t drops = 0;
  base::Error err;
};

namespace {

void finalizeTrackState(Session::TrackState& st, Source& src, const base::Error& sourceErr,
                        const base::Error& writeErr);

// Runs a track's periodic flushes on a thread of their own. A flush syncs
// the file to stable storage, which on a busy disk can take seconds; the
// track's writer meanwhile keeps taking and appending frames, so a slow
// disk holds up neither the writer's consumption nor the sources behind it.
// At most one flush runs at a time; a tick that finds one still running is
// skipped.
class backgroundFlusher {
 public:
  // `done` runs on the flusher's thread after every flush, with its result.
  explicit backgroundFlusher(std::function<void(const base::Error&)> done)
      : done_(std::move(done)), thread_([this] { loop(); }) {}
  // A flush already requested still runs: the loop returns only once quit_ is set and no job is
  // pending, so join waits for it.
  ~backgroundFlusher() {
    {
      std::lock_guard<std::mutex> l(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  // Starts flushing w unless a flush is under way.
  // REQUIRES: w stays open until Idle() has returned.
  void Request(Writer* w) {
    {
      std::lock_guard<std::mutex> l(mu_);
      // A tick that arrives while job_ is set is dropped, not queued.
      if (job_) return;
      job_ = w;
    }
    cv_.notify_all();
  }
  // Waits until no flush runs; then the writer may be closed or replaced.
  void Idle() {
    std::unique_lock<std::mutex> l(mu_);
    // Returns after the loop clears job_, which happens only once Flush and done_ have both
    // returned.
    cv_.wait(l, [&] { return job_ == nullptr; });
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return quit_ || job_ != nullptr; });
      if (!job_) return;  // quitting with nothing to do
      Writer* w = job_;
      // The lock is released during Flush and done_, so callers of Request and Idle are not held
      // up by the disk; job_ stays set meanwhile, which keeps Request from starting a second
      // flush.
      l.unlock();
      const base::Error err = w->Flush();
      done_(err);
      l.lock();
      job_ = nullptr;
      cv_.notify_all();
    }
  }

  const std::function<void(const base::Error&)> done_;
  std::mutex mu_;
  std::condition_variable cv_;
  Writer* job_ = nullptr;  // the writer being (or about to be) flushed
  bool quit_ = false;
  std::thread thread_;  // last: starts once the fields above exist
};

}  // namespace

base::Result<std::unique_ptr<Session>> Session::New(Config cfg) {
  if (cfg.Tracks.empty()) return base::Error::New("session: at least one Track is required");
  // Each label is compared with every earlier track's, and the first duplicate fails.
  for (size_t i = 0; i < cfg.Tracks.size(); ++i) {
    const Track& t = cfg.Tracks[i];
    if (!t.Source) return base::Error::New(fmt::format("session: track {} has nil Source", i));
    if (t.Path.empty()) return base::Error::New(fmt::format("session: track {} has empty Path", i));
    if (t.Label.empty())
      return base::Error::New(fmt::format("session: track {} has empty Label", i));
    for (size_t j = 0; j < i; ++j)
      if (cfg.Tracks[j].Label == t.Label)
        return base::Error::New(fmt::format("session: duplicate label {}", base::Quote(t.Label)));
  }
  if (cfg.FlushInterval <= Clock::duration::zero()) cfg.FlushInterval = kDefaultFlushInterval;
  if (!cfg.WriterFactory) cfg.WriterFactory = wav::Create;
  return std::unique_ptr<Session>(new Session(std::move(cfg)));
}

void Session::emit(EventKind kind, const std::string& track, const base::Error& err) const {
  if (cfg_.OnEvent) cfg_.OnEvent(Event{kind, track, err, {}});
}

base::Error Session::Run(const base::Context& parent) {
  // Set before anything else, so even a Run that fails counts as the single call.
  if (ran_) return base::Error::New("session: Run called twice");
  ran_ = true;
  // Each exit cancels this derived context, which stops what was started with it without
  // cancelling the caller's.
  const base::Context ctx = parent.WithCancel();
  const size_t n = cfg_.Tracks.size();

  for (size_t i = 0; i < n; ++i) {
    // Sources start in order; on the first failure the ones already started are closed and the
    // context is cancelled.
    if (auto err = cfg_.Tracks[i].Source->Start(ctx)) {
      for (size_t j = 0; j < i; ++j) cfg_.Tracks[j].Source->Close();
      ctx.Cancel();
      return base::Errorf("session: start {}: {}", base::Quote(cfg_.Tracks[i].Label), err);
    }
  }

  std::vector<std::unique_ptr<Writer>> writers;
  for (size_t i = 0; i < n; ++i) {
    const Track& t = cfg_.Tracks[i];
    // With segmentation on, the first file is segment 1, e.g. "me-001.wav", which runWriter's
    // rotation counter continues from.
    const std::string path = cfg_.SegmentDuration > Clock::duration::zero() ? segmentPath(t.Path, 1) : t.Path;
    auto w = cfg_.WriterFactory(path, t.Source->Format());
    // Files created so far are closed and removed, and every source is closed, before the error is
    // returned.
    if (!w) {
      for (size_t j = 0; j < writers.size(); ++j) {
        writers[j]->Close();
        const Track& made = cfg_.Tracks[j];
        std::error_code ec;
        fs::remove(cfg_.SegmentDuration > Clock::duration::zero() ? segmentPath(made.Path, 1) : made.Path, ec);
      }
      for (const Track& s : cfg_.Tracks) s.Source->Close();
      ctx.Cancel();
      return base::Errorf("session: create wav {}: {}", base::Quote(t.Label), w.error());
    }
    writers.push_back(std::move(*w));
  }

  emit(EventKind::EventStarted, "", {});
  const base::SysTime startedAt = wallNow();

  std::vector<std::unique_ptr<TrackState>> states;
  for (size_t i = 0; i < n; ++i) states.push_back(std::make_unique<TrackState>());
  base::Queue<base::Error> results(n);
  std::vector<std::thread> tasks;
  tasks.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // The lambda captures locals by reference, which holds only because every thread is joined
    // below before they go out of scope; each thread touches just its own index of writers and
    // states.
    tasks.emplace_back([this, i, &writers, &states, &results, &ctx] {
      base::Error err = runWriter(cfg_.Tracks[i], std::move(writers[i]), *states[i], ctx);
      results.TryPut(err);  // room for one value per track: never waits
    });
  }
  for (auto& t : tasks) t.join();

  // Each track's queue has already closed; this releases the devices, and the Source contract
  // allows repeated Close.
  for (const Track& t : cfg_.Tracks) t.Source->Close();

  std::vector<base::Error> errs;
  base::Error e;
  // All threads are joined, so the queue holds one entry per track and TryTake drains it without
  // waiting; empty errors are skipped.
  while (results.TryTake(e) == base::TakeStatus::kOk)
    if (e) errs.push_back(e);
  base::Error result = base::Join(std::move(errs));

  const base::SysTime endedAt = wallNow();
  journal::Manifest m;
  m.startedAt = startedAt;
  m.endedAt = endedAt;
  bool oneFolder = true;
  // The manifest belongs to the first track's folder; if any track lies elsewhere, oneFolder turns
  // false and no manifest is written.
  const fs::path folder = folderOf(cfg_.Tracks[0].Path);
  for (size_t i = 0; i < n; ++i) {
    const Track& t = cfg_.Tracks[i];
    TrackState& st = *states[i];
    std::lock_guard<std::mutex> l(st.mu);
    const Format f = t.Source->Format();
    journal::TrackManifest tm;
    tm.label = t.Label;
    // Only the file name is recorded; with segmentation it is the configured base name, not the
    // segment names.
    tm.path = fs::path(t.Path).filename().string();
    tm.format = journal::TrackFormat{f.SampleRate, f.Channels, f.BitsPerSample, f.Float};
    tm.startedAt = st.startedAt;
    tm.endedAt = st.endedAt;
    tm.framesWritten = static_cast<uint64_t>(st.framesWritten);
    tm.bytesWritten = static_cast<uint64_t>(st.bytesWritten);
    // A negative count is recorded as 0 so the unsigned cast cannot wrap.
    tm.drops = static_cast<uint64_t>(std::max<int64_t>(st.drops, 0));
    if (st.err) tm.error = st.err.message();
    m.tracks.push_back(std::move(tm));
    if (folderOf(t.Path) != folder) oneFolder = false;
  }
  if (oneFolder) {
    m.sessionId = folder.filename().string();
    m.durationSeconds = journal::DurationSeconds(startedAt, endedAt);
    // Through the folder's manifest lock and an atomic replace: a rename
    // landing at this moment neither loses nor is lost.
    if (auto err = journal::WriteSessionManifest(folder.string(), m))
      cfg_.Logger.Warn("manifest write failed", {{"err", err}});
  }

  ctx.Cancel();
  return result;
}

base::Error Session::runWriter(const Track& t, std::unique_ptr<Writer> w, TrackState& st,
                               const base::Context& ctx) const {
  const base::SLogger log = cfg_.Logger.With({{"track", t.Label}});
  {
    std::lock_guard<std::mutex> l(st.mu);
    st.startedAt = wallNow();
  }
  Source& src = *t.Source;
  auto frames = src.Frames();
  // One notifier watches both the queue and the context, so a new frame, a closed queue or
  // cancellation all wake the loop.
  auto wake = std::make_shared<base::Notifier>();
  frames->Watch(wake);
  ctx.Watch(wake);

  const bool segmented = cfg_.SegmentDuration > Clock::duration::zero();
  const Clock::time_point start = Clock::now();
  Clock::time_point nextFlush = start + cfg_.FlushInterval;
  Clock::time_point nextSegment = start + cfg_.SegmentDuration;
  int segment = 1;
  bool closeAsked = false;
  // Set once the track stops writing (write or rotation failure): from then
  // on frames are taken and dropped so the source never blocks.
  base::Error writeErr;
  bool rotationFailed = false;

  backgroundFlusher flusher([this, &log, &t](const base::Error& err) {
    if (err) {
      log.Debug("flush failed", {{"err", err}});
      emit(EventKind::EventError, t.Label, err);
    }
    emit(EventKind::EventFlushed, "", {});
  });

  // With a 2 s period, next at 10 s and now at 15 s: next becomes 12 s, still due, so it jumps to
  // 17 s rather than firing three late ticks.
  auto advance = [](Clock::time_point& next, Clock::duration period, Clock::time_point now) {
    next += period;
    if (next <= now) next = now + period;  // fell behind: skip missed ticks
  };

  base::Error sourceErr, endErr;
  for (;;) {
    // Read before the checks and passed to WaitChange below, so a change arriving while they run
    // is compared against this snapshot.
    const uint64_t gen = wake->Generation();
    const Clock::time_point now = Clock::now();
    const bool writing = w != nullptr;

    // The checks run in a fixed priority: rotation, flush, one frame, queue end, cancellation, and
    // only then a wait; each branch that acts restarts the loop to read the clock again.
    if (writing && segmented && now >= nextSegment) {
      advance(nextSegment, cfg_.SegmentDuration, now);
      // Any background flush of the old writer must end before it is closed and destroyed, as
      // Request requires.
      flusher.Idle();
      if (auto err = w->Flush()) log.Debug("rotation flush failed", {{"err", err}});
      (void)w->Close();
      w.reset();
      // Advances even when creating the file fails, so the name that failed is the one logged.
      ++segment;
      auto next = cfg_.WriterFactory(segmentPath(t.Path, segment), src.Format());
      if (next) {
        w = std::move(*next);
        emit(EventKind::EventSegmentRotated, t.Label, {});
        continue;
      }
      log.Error("segment rotation failed", {{"segment", segment}, {"err", next.error()}});
      emit(EventKind::EventError, t.Label, next.error());
      writeErr = next.error();
      // With w gone, writing stays false: no more rotations or flushes, and frames are taken and
      // dropped.
      rotationFailed = true;
      continue;
    }
    if (writing && now >= nextFlush) {
      advance(nextFlush, cfg_.FlushInterval, now);
      // Only requested here; frames keep being appended while the flusher syncs.
      flusher.Request(w.get());
      continue;
    }

    Frame f;
    const base::TakeStatus got = frames->TryTake(f);
    if (got == base::TakeStatus::kOk) {
      // Still taken so the source's queue keeps draining after writing has stopped.
      if (!writing) continue;
      if (auto err = w->WriteFrame(f)) {
        log.Error("write frame failed", {{"err", err}});
        emit(EventKind::EventError, t.Label, err);
        writeErr = err;
        // The file is finished now rather than after the drain, so its
        // header describes everything that was written.
        flusher.Idle();
        (void)w->Close();
        w.reset();
        continue;
      }
      std::lock_guard<std::mutex> l(st.mu);
      st.framesWritten += f.NumFrames;
      st.bytesWritten += static_cast<int64_t>(f.Data.size());
      continue;
    }
    // The closed queue is the loop's only exit; cancellation merely asks the source to close.
    if (got == base::TakeStatus::kClosed) {
      base::Error closeErr;
      if (w) {
        // Waits out a background flush before the final flush and close run on this thread.
        flusher.Idle();
        if (auto err = w->Flush()) {
          log.Debug("final flush failed", {{"err", err}});
          emit(EventKind::EventError, t.Label, err);
        }
        closeErr = w->Close();
        w.reset();
      }
      sourceErr = src.Err();
      // After a rotation failure, the event and the manifest get "segment rotation: ...", while
      // the returned error is the label and the rotation error alone.
      if (rotationFailed) {
        endErr = base::Errorf("segment rotation: {}", writeErr);
        finalizeTrackState(st, src, sourceErr, endErr);
        emit(EventKind::EventTrackEnded, t.Label, sourceErr ? sourceErr : endErr);
        endErr = base::Errorf("track {}: {}", base::Quote(t.Label), writeErr);
      } else {
        // A write failure takes precedence; otherwise the close result becomes the track's write
        // error.
        const base::Error& e = writeErr ? writeErr : closeErr;
        finalizeTrackState(st, src, sourceErr, e);
        emit(EventKind::EventTrackEnded, t.Label, sourceErr ? sourceErr : e);
        endErr = joinTrackError(t.Label, sourceErr, e);
      }
      int64_t drops;
      {
        std::lock_guard<std::mutex> l(st.mu);
        drops = st.drops;
      }
      if (drops > 0) log.Warn("frames dropped", {{"drops", static_cast<long long>(drops)}});
      break;
    }
    // Close is asked only once; the loop then keeps draining until the source closes its queue.
    if (ctx.Done() && !closeAsked) {
      closeAsked = true;
      src.Close();
      continue;
    }
    std::optional<Clock::time_point> deadline;
    // Without a writer nothing is timed, so the wait has no deadline and ends only on a
    // notification.
    if (w) deadline = segmented ? std::min(nextFlush, nextSegment) : nextFlush;
    wake->WaitChange(gen, deadline);
  }
  frames->Unwatch(wake);
  ctx.Unwatch(wake);
  return endErr;
}

namespace {

// Runs once per track after its queue has closed, so endedAt and the drop count are taken after
// the source has stopped.
void finalizeTrackState(Session::TrackState& st, Source& src, const base::Error& sourceErr,
                        const base::Error& writeErr) {
  std::lock_guard<std::mutex> l(st.mu);
  st.endedAt = wallNow();
  st.drops = DropsOf(src);
  if (sourceErr && writeErr)
    st.err = base::Errorf("{} (write: {})", sourceErr, writeErr);
  else
    st.err = sourceErr ? sourceErr : writeErr;
}

}  // namespace
}  // namespace tapedeck

// Following a meeting while it is recorded: both tracks are recognised in
// the very chunks whole-track recognition uses, as soon as the writer has
// described a whole chunk in the track's header, and each chunk's result
// is kept in the meeting's chunk cache (asr/chunk_cache.h) under out/live/.
// The remote track's diarization windows are done as they fill up and kept
// under out/live/diar (diarize/window_cache.h), so that the job after the
// stop only does the last few.
// The processing job later takes those chunks instead of recognising them
// again. What has been heard so far is kept in out/live/view.json for the
// record page; when the recording has stopped, the rest of each track is
// recognised and a draft transcript is written, the remote side as one
// voice, until the job replaces it.
//
// A Follower is used by one thread; everything it keeps on disk is
// replaced atomically, so that a follower killed at any moment loses at
// most the chunk it was recognising.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "asr/segment.h"
#include "base/context.h"
#include "base/result.h"
#include "diarize/window.h"
#include "diarize/window_cache.h"

namespace asr {
class WavReader;
}

namespace transcript {

inline constexpr char liveDir[] = "out/live";
// The remote track's diarization windows, below the meeting folder.
inline constexpr char diarCacheDir[] = "out/live/diar";
// The record page reads it through the meeting file route, which lets this
// one file through (journal::kLiveView).
inline constexpr char liveViewFile[] = "out/live/view.json";
// The first line of a draft transcript.
inline constexpr char draftNotice[] =
    "> Черновик: говорящие ещё не разделены, окончательный транскрипт появится после разбора.";
// The view keeps the last rows only.
inline constexpr size_t liveViewRows = 40;

// The chunk cache folder of a track of the meeting folder: out/live/me for
// me.wav, out/live/them for them.wav.
std::string chunkCacheDir(const std::string& folder, const std::string& wavPath);

class Follower {
 public:
  Follower(std::string folder, std::string modelDir) : folder_(std::move(folder)), modelDir_(std::move(modelDir)) {}

  // Recognises every whole chunk of both tracks that their headers
  // describe and that is not cached yet, then writes the view, then
  // diarizes up to diarWindowsPerPass whole windows of the remote track that
  // are not cached yet. Returns the number of chunks taken in (recognised
  // or found cached) by this pass. Diarization that cannot run (no models,
  // no toolkit) is logged once and left to the job.
  base::Result<int> Pass(const base::Context& ctx);

  // Windows diarized (computed or found cached) so far.
  int DiarizedWindows() const { return diarNext_; }

  // For tracks that are finished: recognises what is left of both, the
  // last shorter chunks included, and writes the draft transcript unless
  // the meeting already has its final one (out/dialogue.json).
  base::Error Finish(const base::Context& ctx);

 private:
  struct track {
    std::string file;   // "me.wav"
    std::string label;  // as the transcript names the side
    std::map<size_t, std::vector<asr::Segment>> chunks;  // by index, chunk times
    size_t frames = 0;  // described by the header at the last pass
  };
  base::Error writeView() const;
  void diarizeWindows(const base::Context& ctx, const asr::WavReader& reader);

  std::string folder_;
  std::string modelDir_;
  track tracks_[2] = {{"me.wav", "Я", {}, 0}, {"them.wav", "Собеседники", {}, 0}};
  bool diarTried_ = false;
  std::unique_ptr<diarize::WindowModels> diar_;
  std::optional<diarize::WindowCache> diarCache_;
  int diarNext_ = 0;  // the first window not diarized yet
};

// Windows one pass diarizes at most: the next pass recognises first. About
// 1.5 s of work at the real models' size, while a second of recording adds
// one window.
inline constexpr int diarWindowsPerPass = 10;

// The rows of the live view, in time order: each side's chunks folded as
// whole-track recognition folds them (only the run of chunks from the
// first), labelled, the last `keep` of them.
struct liveRow {
  std::chrono::nanoseconds start{};
  std::string who;
  std::string text;
};
std::vector<liveRow> liveRows(const std::map<size_t, std::vector<asr::Segment>>& me,
                              const std::map<size_t, std::vector<asr::Segment>>& them, size_t keep);

}  // namespace transcript

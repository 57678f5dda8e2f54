// Speaker diarization of the remote track: who speaks when, as anonymous
// speaker numbers.
//
// The work follows the speech toolkit's offline diarization (sherpa-onnx,
// loaded at run time) with a pyannote segmentation model and a CAM++
// speaker-embedding model from the diarization models folder, done window
// by window so that windows can be done while a meeting is recorded. A missing library or missing models
// are not failures: a run then logs the reason and yields no turns, and
// CheckModels/CheckLib let callers name the reason themselves.
//
// Every run opens its own library handle, networks and toolkit objects and
// releases them before returning, so runs may overlap on different threads.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace diarize {

// One stretch of speech: seconds from the start of the track and the
// speaker number (as the toolkit returned it until Renumber).
struct Turn {
  double Start = 0;
  double End = 0;
  int Speaker = 0;

  bool operator==(const Turn&) const = default;
};

// Progress of a run: chunks done out of chunks total. May be called on the
// toolkit's thread (the one that called RunWithProgress).
using ProgressFunc = std::function<void(int done, int total)>;

// The shape of a diarizer: (samples, sample rate, speaker count) -> turns.
// A speaker count below 1 means "unknown".
using Diarizer =
    std::function<base::Result<std::vector<Turn>>(std::span<const float> samples, int sampleRate, int speakers)>;

// ONNX Runtime threads of each of the two models. One, by measurement on a
// 2-core machine with networks of the real models' size: a second thread
// made a run 1.6 times as fast with the other core idle, but with other
// programs busy it nearly doubled the CPU a run takes (most likely the
// runtime's pool spinning while it waits) and made the run slower, not
// faster; four threads were slower still. The job runs in the idle class
// beside whatever the user does after a meeting; a count that followed the
// load could give a re-run other turns (the runtime's sums may split
// differently over threads).
inline constexpr int NumThreads = 1;

// Model files under the diarization models folder.
inline constexpr const char* segModelPath = "sherpa-onnx-pyannote-segmentation-3-0/model.onnx";
inline constexpr const char* embModelPath = "3dspeaker_campplus.onnx";

// Sets the diarization models folder (the program's models folder, at
// start-up). Safe to call from any thread; runs read it when they start.
void SetDir(std::string dir);

// The models folder, or "каталог моделей разметки голосов не задан".
base::Result<std::string> ResolveDir();

// Both model files present, else "модели разметки голосов не найдены:
// проверены <seg>, <emb>"; ResolveDir's error passes through.
base::Error CheckModels();
bool Available();

// Opens the toolkit library as a run would and closes it again; the error
// says why it cannot be used.
base::Error CheckLib();

// The default diarizer: the toolkit's networks and rules, window by window
// (pipeline.h). samples must be at 16000 Hz; onProgress may be empty.
// Reports are throttled to one per 200 ms, the first and the final one
// always passing.
base::Result<std::vector<Turn>> RunWithProgress(std::span<const float> samples, int sampleRate, int speakers,
                                                ProgressFunc onProgress);

// RunWithProgress taking and keeping windows in the cache folder rel below
// the folder top (window_cache.h), and stopping between two windows with
// the context's error once it is cancelled.
base::Result<std::vector<Turn>> RunCached(const base::Context& ctx, std::span<const float> samples, int sampleRate, int speakers,
                                          ProgressFunc onProgress, const std::string& top, const std::string& rel);

// The toolkit's own whole-file diarization, in one call: the reference the
// windowed diarizer is held to.
base::Result<std::vector<Turn>> RunToolkit(std::span<const float> samples, int sampleRate, int speakers,
                                           ProgressFunc onProgress);

// Folds the turns of speakers with less than 5 s of speech in total into the
// nearest turn of a speaker with more; same length and order.
std::vector<Turn> MergeMinor(const std::vector<Turn>& turns);

// Numbers speakers 0, 1, 2, ... in the order of their first turn.
std::vector<Turn> Renumber(const std::vector<Turn>& turns);

}  // namespace diarize

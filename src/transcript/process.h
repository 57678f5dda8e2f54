// The transcript pipeline of one meeting folder.
//
// Engine::Process recognises the remote side ("them", system audio) turn by
// turn after diarization and the local side ("me", microphone) as a whole,
// writes the machine-readable sidecars under out/, merges both sides and
// writes transcript.md last. Progress goes out as a stage text, filled
// cells out of 20 and a rolling line of recently recognised text.
//
// Recognition runs on an engine of the call's own (asr::jobEngines), loaded
// on the calling thread and unloaded at the return: the call's priority is
// its runtime threads' too, and dictation never waits for its chunks.
//
// Every Engine field is optional: the substitutes let the pipeline run with
// other recognisers or diarizers; without them the recognition module and
// the toolkit diarizer do the work.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "asr/engine.h"
#include "asr/segment.h"
#include "base/context.h"
#include "base/result.h"
#include "diarize/diarize.h"

namespace transcript {

// "нет ни them.wav, ни me.wav"
extern const base::Error ErrNoWAV;

inline constexpr int doneCells = 20;
// How often the diarization stage shows that it is still working while the
// diarizer has not reported progress yet.
inline constexpr std::chrono::seconds stageTick{2};

// Whole-track recognition substitute.
using Recognizer = std::function<base::Result<std::vector<asr::Segment>>(
    const base::Context& ctx, const std::string& wavPath, const std::string& modelDir)>;
// Turn-wise recognition substitute: one piece of samples at the track's rate.
using PCMRecognizer = std::function<base::Result<std::vector<asr::Segment>>(
    const base::Context& ctx, std::span<const float> pcm, const std::string& modelDir)>;
// A diarizer that reports progress.
using ProgressDiarizer = std::function<base::Result<std::vector<diarize::Turn>>(
    std::span<const float> samples, int sampleRate, int speakers, diarize::ProgressFunc onProgress)>;
// Progress sink. Called from the pipeline's thread, the diarization ticker and
// the diarizer's callback, possibly at the same moment: it must be safe for
// concurrent calls.
using ProgressSink = std::function<void(const std::string& stage, int cells, const std::string& line)>;
using LogFunc = std::function<void(const std::string& message)>;

struct Engine {
  Recognizer Recognize;
  PCMRecognizer RecognizePCM;
  // Loads the call's own recognition engine; absent: asr::loadEngine.
  std::function<base::Result<std::unique_ptr<asr::Engine>>(const std::string& dir)> LoadEngine;
  diarize::Diarizer Diarize;         // without progress; wins over DiarizeProgress
  ProgressDiarizer DiarizeProgress;  // with both absent, diarize::RunWithProgress
  ProgressSink OnProgress;
  LogFunc Log;

  // Turns the meeting folder into its transcript. modelDir is the GigaAM
  // models folder; speakers the expected number of remote speakers (0 =
  // unknown). Returns ErrNoWAV when neither track exists, the token's error
  // when cancelled; transcript.md is replaced only when everything before it
  // succeeded.
  base::Error Process(const base::Context& ctx, const std::string& folder, const std::string& modelDir,
                      int speakers) const;
};

// The models folder chosen at start-up.
void SetModelDir(std::string dir);
// That folder, or "каталог моделей GigaAM не задан".
base::Result<std::string> ModelDir();

// ---- Pieces of the pipeline, exposed for tests. ----

// lo + the done share of hi - lo (integer division), clamped to lo..hi; lo
// when total <= 0.
int crawlCells(int lo, int hi, int done, int total);
// done * 100 / total clamped to 0..100; 0 when total <= 0.
int clampPct(int done, int total);

// The progress line of a stage: the last up to three non-empty chunk texts
// joined by single spaces.
class keepLine {
 public:
  const std::string& push(const std::string& text);
  const std::string& line() const { return line_; }

 private:
  std::vector<std::string> texts_;
  std::string line_;
};

// The text of the last segment whose text is not empty.
std::string lastSegText(const std::vector<asr::Segment>& segs);

std::vector<asr::Turn> toASRTurns(const std::vector<diarize::Turn>& turns);
// The turn's samples of a track at rate sr: [floor(sr*start), floor(sr*end))
// clamped to the track; empty when sr < 1 or the range is empty.
std::span<const float> cutPCM(std::span<const float> pcm, int sr, const diarize::Turn& t);
// The same cut of a track of n samples as (first index, count).
std::pair<size_t, size_t> cutBounds(size_t n, int sr, const diarize::Turn& t);
// Consecutive pieces of sr * 25 samples; one empty piece for an empty cut.
std::vector<std::span<const float>> splitPCM(std::span<const float> cut, int sr);
// The sizes of those pieces for a cut of n samples.
std::vector<size_t> splitSizes(size_t n, int sr);
// Moves a piece's segments to the track's time line (the turn's start plus
// `before` samples at sr) and gives them the turn's speaker.
void stampTurn(std::vector<asr::Segment>& segs, const diarize::Turn& t, size_t before, int sr);

// Sidecar bodies: compact JSON without a trailing newline.
base::Result<std::string> encodeTurns(const std::vector<diarize::Turn>& turns);
base::Result<std::string> encodeSegments(const std::vector<asr::Segment>& segs);

// Runs a diarization with a ticker that reports "разметка голосов, N с"
// every tick until the diarizer's first progress report, which turns the
// stage into a percentage. No tick report follows a percentage report or
// the return.
using StageReport = std::function<void(const std::string& stage, int cells)>;
using DiarizeRun = std::function<base::Result<std::vector<diarize::Turn>>(diarize::ProgressFunc)>;
base::Result<std::vector<diarize::Turn>> runDiarizeWithTicker(std::chrono::steady_clock::duration tick,
                                                              const StageReport& report, const DiarizeRun& run);

}  // namespace transcript

// Diarization of a track in two halves.
//
// Per window (10 s, one every second, the last one padded with silence):
// the segmentation network's classes decoded into local speakers per frame,
// and one embedding per local speaker who speaks alone for long enough.
// That half depends only on the window's samples and its place on the
// track, so it can be done while the track is still being recorded and
// kept (window_cache.h).
//
// Whole track: the speaker count per frame, the clustering of every
// embedding, the frames relabelled with clusters and the turns. It costs
// little and runs once the track is complete.
//
// Every rule follows the speech toolkit's own offline diarization, with its
// single-precision arithmetic, so that the same windows give the toolkit's
// turns exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "diarize/diarize.h"

namespace diarize {

// The segmentation network's framing, from its metadata.
struct Geometry {
  int sampleRate = 16000;
  int windowSize = 160000;
  int windowShift = 16000;
  int fieldSize = 991;   // samples one frame looks at
  int fieldShift = 270;  // samples between frames
  int speakers = 3;      // local speakers per window
  int powersetMax = 2;   // most local speakers at once
  int classes = 7;       // the network's output classes
};

// One window of a track of `samples` samples: its number, its first
// sample, and how many real samples it holds (fewer than windowSize only in
// the last, padded window).
struct WindowSpan {
  int index = 0;
  size_t start = 0;
  size_t count = 0;
  bool operator==(const WindowSpan&) const = default;
};

// The windows the whole track is cut into.
std::vector<WindowSpan> PlanWindows(size_t samples, const Geometry& g);

// Windows whose samples are all recorded once the track has reached
// `samples` and that every longer track has as well.
std::vector<WindowSpan> SettledWindows(size_t samples, const Geometry& g);

// One local speaker's embedding in a window.
struct LocalEmbedding {
  int speaker = 0;
  std::vector<float> vector;
  bool operator==(const LocalEmbedding&) const = default;
};

// What a window contributes.
struct WindowResult {
  int frames = 0;
  std::vector<uint8_t> active;  // frames × speakers, 1 where the local speaker talks
  // Speakers with enough frames of their own, in speaker order; embeddings
  // with a NaN are left out.
  std::vector<LocalEmbedding> embeddings;
  bool operator==(const WindowResult&) const = default;
};

// The class of each frame ([frames × classes] network scores, first
// highest wins) as local speakers: frames × speakers of 0/1.
std::vector<uint8_t> decodePowerset(std::span<const float> scores, int frames, const Geometry& g);

// Stretches of samples, absolute on the track, [first, second).
using SampleRange = std::pair<int32_t, int32_t>;

// For each local speaker of a window who speaks alone in at least 10
// frames: the speaker and the stretches of the window where they do.
struct SpeakerRanges {
  int speaker = 0;
  std::vector<SampleRange> ranges;
};
std::vector<SpeakerRanges> embeddingRanges(const std::vector<uint8_t>& active, int frames, int windowIndex,
                                           const Geometry& g);

// The whole-track half: windows in PlanWindows order for a track of
// `samples` samples; speakers below 1 means unknown.
std::vector<Turn> AssembleTurns(const std::vector<WindowResult>& windows, size_t samples, int speakers,
                                const Geometry& g);

// The rules the toolkit is run with.
inline constexpr float clusterThreshold = 1.05f;
inline constexpr float minDurationOn = 0.3f;
inline constexpr float minDurationOff = 0.5f;
inline constexpr int minEmbeddingFrames = 10;

}  // namespace diarize

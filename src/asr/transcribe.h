// Recognition of audio of any length: overlapping 25 s chunks recognised one
// after another on one borrowed engine (the shared one unless the caller
// names another source), their times moved to the track's time
// line and their texts stitched at each 2 s overlap. Cancellation is checked
// before each chunk and each turn; a chunk under way is finished first.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "asr/engine_cache.h"
#include "asr/segment.h"
#include "asr/wav_reader.h"
#include "base/context.h"
#include "base/result.h"

namespace asr {

inline constexpr size_t maxChunkSamples = 400000;  // 25 s
inline constexpr size_t overlapSamples = 32000;    // 2 s

// Progress after each chunk: chunks done, chunks in total, the text this
// chunk added. Runs on the calling thread.
using OnChunk = std::function<void(int done, int total, const std::string& text)>;

// 16 kHz mono samples in memory, no progress.
base::Result<std::vector<Segment>> TranscribePCM(const base::Context& ctx, std::span<const float> pcm,
                                                 const std::string& modelDir);

// A whole 16 kHz WAV track, read from the file a chunk at a time; on may be
// empty.
base::Result<std::vector<Segment>> TranscribeProgress(const base::Context& ctx, const std::string& wavPath,
                                                      const std::string& modelDir, const OnChunk& on);

// TranscribeProgress that takes every whole chunk cached under cacheDir
// (asr/chunk_cache.h) instead of recognising it, and keeps those it had
// to recognise. The result is the one TranscribeProgress gives. An empty
// cacheDir uses no cache. The engine comes from engines (empty: the
// shared one).
base::Result<std::vector<Segment>> TranscribeCached(const base::Context& ctx, const std::string& wavPath,
                                                    const std::string& modelDir, const std::string& cacheDir,
                                                    const OnChunk& on, const EngineSource& engines = {});

// Brings the cache under cacheDir up to date with the whole chunks of track
// (a track still being written: its last, shorter chunk is left out). The
// chunks skip names (the caller has them) are left alone; each of the
// others, in order, is taken from the cache or recognised and kept, and
// handed to on with its index and its segments (times from the chunk's
// start). Returns the number of chunks handed over.
using OnWhole = std::function<void(size_t index, const std::vector<Segment>& segs)>;
base::Result<size_t> RecognizeWholeChunks(const base::Context& ctx, const WavReader& track,
                                          const std::string& modelDir, const std::string& cacheDir,
                                          const std::function<bool(size_t index)>& skip, const OnWhole& on);

// Only the given turns of a 16 kHz WAV track, read from the file a chunk at
// a time and each recognised on its own
// (never stitched across turns) and labelled with its speaker. Progress runs
// over the chunks of all turns together. The engine comes from engines
// (empty: the shared one).
base::Result<std::vector<Segment>> TranscribeTurnsProgress(const base::Context& ctx, const std::string& wavPath,
                                                           const std::string& modelDir,
                                                           const std::vector<Turn>& turns, const OnChunk& on,
                                                           const EngineSource& engines = {});

// The number of chunks the splitting produces for pcm, or for n samples.
int CountChunks(std::span<const float> pcm);
int CountChunks(size_t n);

// The pieces below are the building blocks of the calls above.
struct audioChunk {
  std::span<const float> pcm;  // a view into the caller's samples
  size_t start = 0;            // index of its first sample in the whole buffer
};
std::vector<audioChunk> chunkPCM(std::span<const float> pcm);
// The same splitting of n samples, as positions.
struct chunkRange {
  size_t start = 0, size = 0;
};
std::vector<chunkRange> chunkRanges(size_t n);

using ChunkRecognizer = std::function<base::Result<std::vector<Segment>>(std::span<const float> pcm)>;
base::Result<std::vector<Segment>> runChunks(const base::Context& ctx, const std::vector<audioChunk>& chunks,
                                             const ChunkRecognizer& rec, const OnChunk& on);

// runChunks over count chunks that chunkAt hands out one at a time, each
// asked for only after the previous one was recognised.
using ChunkSource = std::function<base::Result<audioChunk>(size_t i)>;
base::Result<std::vector<Segment>> runChunksFrom(const base::Context& ctx, size_t count, const ChunkSource& chunkAt,
                                                 const ChunkRecognizer& rec, const OnChunk& on);

std::vector<Segment> shiftSegments(const std::vector<Segment>& segs, std::chrono::nanoseconds off);

}  // namespace asr

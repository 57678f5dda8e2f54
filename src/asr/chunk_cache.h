// Recognised chunks of a track kept on disk, so that a chunk recognised
// once (while the meeting was still being recorded, or by an earlier run)
// is never recognised again.
//
// One file per chunk, "<index>.json" in the cache folder, replaced
// atomically. An entry holds the chunk's segments exactly as the recogniser
// gave them (times from the chunk's own start) and is valid only for the
// same models, the same place on the track and the same samples: it names
// the models' identity (ModelKey) and the SHA-256 of the chunk's samples.
// Anything else — another model, other audio, a damaged or foreign file —
// is a miss, and the chunk is recognised again.
//
// Only whole chunks (maxChunkSamples long) are kept: their bounds never
// depend on how long the track finally is, while the last, shorter chunk
// of a track changes as the track grows.
//
// Any thread may call any operation; two writers of one entry both leave a
// whole file.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "asr/segment.h"
#include "base/result.h"

namespace asr {

// The identity of the model files of dir: a digest of each file's name,
// size and modification time. A model downloaded again or replaced gives
// another key.
base::Result<std::string> ModelKey(const std::string& dir);

// SHA-256 of the samples' bytes, in hex.
std::string SampleSum(std::span<const float> pcm);

// SHA-256 of bytes, in hex.
std::string Digest(std::string_view bytes);

class ChunkCache {
 public:
  ChunkCache(std::string dir, std::string modelKey) : dir_(std::move(dir)), key_(std::move(modelKey)) {}

  const std::string& dir() const { return dir_; }

  // The segments of chunk `index`, which starts at sample `start` of the
  // track and holds pcm, when a valid entry exists.
  std::optional<std::vector<Segment>> Find(size_t index, size_t start, std::span<const float> pcm) const;
  // Keeps them, creating the folder when needed.
  base::Error Store(size_t index, size_t start, std::span<const float> pcm, const std::vector<Segment>& segs) const;

  // The entry's file name.
  static std::string entryName(size_t index);

 private:
  std::string dir_;
  std::string key_;
};

}  // namespace asr

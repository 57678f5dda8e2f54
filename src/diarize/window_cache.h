// Windows of a remote track already diarized (pipeline.h), kept on disk so
// that a window done while the meeting was recorded, or by an earlier run,
// is never done again.
//
// One file per window, "<index>.json", in a folder below the meeting
// folder, reached without following a link and replaced atomically. An
// entry is valid only for the same models (ModelsKey), the same place on
// the track and the same samples (their SHA-256); anything else, a damaged
// or foreign file included, is a miss and the window is computed again.
//
// Any thread may call any operation; two writers of one entry both leave a
// whole file.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "base/result.h"
#include "diarize/pipeline.h"

namespace diarize {

class WindowCache {
 public:
  // rel: the cache folder below the folder top, e.g. "out/live/diar".
  WindowCache(std::string top, std::string rel, std::string modelsKey)
      : top_(std::move(top)), rel_(std::move(rel)), key_(std::move(modelsKey)) {}

  // The window's result when a valid entry exists; one kept without
  // embeddings serves only a request without them.
  std::optional<WindowResult> Find(const WindowSpan& w, std::span<const float> samples, bool embeddings) const;
  // Keeps it, creating the folders when needed.
  base::Error Store(const WindowSpan& w, std::span<const float> samples, bool embeddings,
                    const WindowResult& r) const;

  static std::string entryName(int index);

 private:
  std::string top_, rel_, key_;
};

}  // namespace diarize

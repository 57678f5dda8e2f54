// The per-window half of diarization (pipeline.h) with the real networks:
// the segmentation network on ONNX Runtime, opened here with the options
// the toolkit gives it, and the speaker embeddings through the toolkit's
// own extractor, so that a window yields exactly what it yields inside the
// toolkit's whole-file run.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "diarize/pipeline.h"

namespace diarize {

// What Open says when the networks do not load from files that look right.
inline constexpr char createFailed[] = "диаризатор не создался";

class WindowModels {
 public:
  // Loads the runtime, the toolkit library and both networks of the
  // diarization models folder dir. Errors read "диаризация: ..." (a model
  // the toolkit would stop the process on is refused here).
  static base::Result<std::unique_ptr<WindowModels>> Open(const std::string& dir);

  virtual ~WindowModels() = default;

  virtual const Geometry& geometry() const = 0;

  // The window's real samples (span.count of them, from span.start of the
  // track); without embeddings only the frames are filled in.
  virtual base::Result<WindowResult> Compute(const WindowSpan& span, std::span<const float> samples,
                                             bool embeddings) = 0;
};

class WindowCache;

// Diarizes a whole track window by window: windows found in the cache (may
// be null) are taken from it, the others computed and kept there. Progress
// counts windows; reports as RunWithProgress. A cancelled ctx stops it
// between two windows.
base::Result<std::vector<Turn>> RunWindows(const base::Context& ctx, WindowModels& models, std::span<const float> samples, int speakers,
                                           ProgressFunc onProgress, const WindowCache* cache);

// Identity of the two model files of dir and of the toolkit library: a
// digest of their names, sizes and modification times.
base::Result<std::string> ModelsKey(const std::string& dir);

}  // namespace diarize

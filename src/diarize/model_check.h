// The toolkit ends the whole process (not the call) when a model lacks the
// metadata it expects, so the two model files are read before they are
// handed over. Only the metadata is looked at: the ONNX file is walked at
// its top level and the graph is skipped unread.
#pragma once

#include <map>
#include <string>

#include "base/result.h"
#include "diarize/pipeline.h"

namespace diarize {

using modelMetadata = std::map<std::string, std::string>;

// The metadata_props of an ONNX model file.
base::Result<modelMetadata> readModelMetadata(const std::string& path);

// What the toolkit requires of the segmentation and the embedding model,
// with the sample rate fixed at 16000.
base::Error checkSegmentationMetadata(const modelMetadata& m);
base::Error checkEmbeddingMetadata(const modelMetadata& m);

// The framing a segmentation model's metadata describes (checked as
// above); the window shift is a tenth of the window, as the toolkit runs it.
base::Result<Geometry> segmentationGeometry(const std::string& path);

// Both files, each error naming its file. A file that cannot be opened is
// left to the toolkit, which refuses missing models by itself.
base::Error checkModels(const std::string& segPath, const std::string& embPath);

}  // namespace diarize

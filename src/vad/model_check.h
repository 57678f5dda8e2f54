// A look at a model file before the toolkit gets it. The toolkit ends the
// whole process, rather than failing the call, on a file ONNX Runtime cannot
// parse or on a network that is not a Silero detector it knows; a damaged
// download or a wrong file in the models folder must not take the program
// down, so the file's structure and its graph's inputs and outputs are
// checked here first.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace vad {

// The graph's declared inputs (without the ones fed by initializers) and
// outputs, in declared order.
struct ModelIO {
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};

// Walks the serialised model: every top-level field and every field of the
// graph must be well-formed and lie inside the data; the version, an opset
// and a graph must be present.
base::Result<ModelIO> readModelIO(std::span<const uint8_t> onnx);

// Whether the toolkit recognises the inputs and outputs as one of the Silero
// variants it runs (upstream v4, the toolkit's own v4 export, v5).
bool isSileroLayout(const ModelIO& io);

// The file at path is a regular file holding a model that passes both
// checks; otherwise the reason.
base::Error checkModel(const std::string& path);

}  // namespace vad

// The GigaAM v3 RNN-T networks on ONNX Runtime: locating and initialising
// the runtime library, checking the model folder, and one loaded engine
// with its three sessions.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "asr/mel.h"
#include "base/result.h"

namespace asr {

inline constexpr int encHidden = 768;
inline constexpr int predHidden = 320;

inline constexpr const char* encoderFile = "v3_e2e_rnnt_encoder.onnx";
inline constexpr const char* decoderFile = "v3_e2e_rnnt_decoder.onnx";
inline constexpr const char* jointFile = "v3_e2e_rnnt_joint.onnx";
inline constexpr const char* vocabFile = "v3_e2e_rnnt_vocab.txt";

// Encoder output, time-major: one vector of channel values per frame.
using Frames = std::vector<std::vector<float>>;

struct DecodeOut {
  std::vector<float> dec, h, c;
};

// The two network steps greedy decoding needs.
class rnntStep {
 public:
  virtual ~rnntStep() = default;
  // Prediction network: previous token and state -> output and new state.
  virtual base::Result<DecodeOut> decode(int64_t x, const std::vector<float>& h,
                                         const std::vector<float>& c) = 0;
  // Joint network: one encoder frame and a prediction output -> one logit
  // per output class.
  virtual base::Result<std::vector<float>> joint(const std::vector<float>& enc,
                                                 const std::vector<float>& dec) = 0;
};

// A loaded model. Every call may come from any thread; network runs are
// serialised one at a time per engine, per call rather than per chunk, so
// two recognitions sharing it both make progress.
class Engine : public rnntStep {
 public:
  virtual base::Result<Frames> encode(const Features& features) = 0;
};

// Library path set at start-up from the configuration; wins over
// RECH_ORT_LIB and the search. Set it before the first recognition.
void SetORTLibOverride(std::string path);

// Locates the ONNX Runtime library: the override, RECH_ORT_LIB, then beside
// the executable (../lib/rechevik where it is installed, ../lib in the build
// tree) and under the home folder.
base::Result<std::string> ResolveORTLib();
base::Result<std::string> resolveORTLibFrom(const std::string& exeDir, const std::string& home);

// Loads and initialises the runtime once per process; the outcome, error
// included, is remembered and returned by every later call.
base::Error ensureORT();

namespace ort {
struct Api;
}
// The runtime's function table. REQUIRES: ensureORT() succeeded.
const ort::Api& ORTApi();

// Checks the four model files in a fixed order: "модель <file>: <error>".
base::Error requireModel(const std::string& dir);

// ONNX Runtime session options of one network.
struct SessionTuning {
  int intraOpThreads = 0;       // threads inside one operator; 0: one per core
  int graphOptimization = 99;   // ort::GraphOptimization
  bool memoryArena = true;      // the runtime's CPU memory arena
  bool spinning = true;         // idle pool threads spin before sleeping
  bool operator==(const SessionTuning&) const = default;
};
struct EngineTuning {
  SessionTuning encoder, decoder, joint;
};
// The tuning every engine is loaded with, chosen by measurement on the
// target machine (docs/benchmarks.md, "Session options").
EngineTuning chosenTuning();

// Creates the encoder, decoder and joint sessions from dir. REQUIRES:
// ensureORT() succeeded.
base::Result<std::unique_ptr<Engine>> loadEngine(const std::string& dir);
base::Result<std::unique_ptr<Engine>> loadEngineTuned(const std::string& dir, const EngineTuning& tuning);

// Channel-major [B, C, T'] encoder output -> T' frames of C values; any
// other rank gives no frames.
Frames transposeEnc(std::span<const float> data, std::span<const int64_t> dims);

}  // namespace asr

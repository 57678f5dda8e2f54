/*
 * Opens the two diarization models found in one directory and runs them one window at a time: the
 * segmentation network through the ONNX Runtime C API, and the speaker embedding extractor through
 * functions bound by name from the toolkit library. WindowModels::Open builds a models object, and
 * its open checks that both files exist, validates them, reads the window geometry, creates the
 * runtime session, then loads the library and creates the extractor. If any step fails, the
 * half-built object is destroyed and its destructor frees whatever was already made. Compute pads
 * a short window, scores its frames, decodes the active speakers and can add one embedding per
 * speaker. ModelsKey digests the files' paths, sizes and modification times.
 */
#include "diarize/window.h"

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "asr/chunk_cache.h"
#include "asr/engine.h"
#include "asr/ort.h"
#include "base/files.h"
#include "base/log.h"
#include "diarize/model_check.h"
#include "diarize/sherpa.h"

namespace diarize {
namespace {

// Opaque types, declared only so that the bound pointers below carry distinct types.
struct Extractor;
struct Stream;

// The toolkit's speaker embedding extractor, bound by name.
struct extractorFuncs {
  // All pointers start null and are set only by bindExtractor.
  const Extractor* (*create)(const EmbeddingConfig*) = nullptr;
  void (*destroy)(const Extractor*) = nullptr;
  int32_t (*dim)(const Extractor*) = nullptr;
  const Stream* (*createStream)(const Extractor*) = nullptr;
  void (*destroyStream)(const Stream*) = nullptr;
  void (*acceptWaveform)(const Stream*, int32_t rate, const float* samples, int32_t n) = nullptr;
  void (*inputFinished)(const Stream*) = nullptr;
  int32_t (*isReady)(const Extractor*, const Stream*) = nullptr;
  const float* (*compute)(const Extractor*, const Stream*) = nullptr;
  void (*destroyEmbedding)(const float*) = nullptr;
};

template <typename Fn>
base::Error bind(const platform::SherpaLib& lib, Fn*& out, const char* name) {
  // Prefixes the library's bind error with the diarization marker.
  if (base::Error e = lib.Bind(out, name)) return base::Errorf("диаризация: {}", e);
  return {};
}

// Binds in order and stops at the first missing symbol, returning its error; the struct is
// returned only once all ten are bound.
base::Result<extractorFuncs> bindExtractor(const platform::SherpaLib& lib) {
  extractorFuncs f;
  TRY(bind(lib, f.create, "SherpaOnnxCreateSpeakerEmbeddingExtractor"));
  TRY(bind(lib, f.destroy, "SherpaOnnxDestroySpeakerEmbeddingExtractor"));
  TRY(bind(lib, f.dim, "SherpaOnnxSpeakerEmbeddingExtractorDim"));
  TRY(bind(lib, f.createStream, "SherpaOnnxSpeakerEmbeddingExtractorCreateStream"));
  TRY(bind(lib, f.destroyStream, "SherpaOnnxDestroyOnlineStream"));
  TRY(bind(lib, f.acceptWaveform, "SherpaOnnxOnlineStreamAcceptWaveform"));
  TRY(bind(lib, f.inputFinished, "SherpaOnnxOnlineStreamInputFinished"));
  TRY(bind(lib, f.isReady, "SherpaOnnxSpeakerEmbeddingExtractorIsReady"));
  TRY(bind(lib, f.compute, "SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding"));
  TRY(bind(lib, f.destroyEmbedding, "SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding"));
  return f;
}

class models final : public WindowModels {
 public:
  ~models() override {
    // Both checks are needed because open can fail part way; the extractor is freed before the
    // session, and both go before members such as lib_ are destroyed.
    if (extractor_) f_.destroy(extractor_);
    if (session_) api_->ReleaseSession(session_);
  }

  const Geometry& geometry() const override { return g_; }

  base::Error open(const std::string& dir) {
    const std::string segPath = dir + "/" + segModelPath;
    const std::string embPath = dir + "/" + embModelPath;
    // Both files are checked before anything parses them, so a missing one is reported with its
    // path and errno.
    for (const std::string& p : {segPath, embPath}) {
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0) return base::Errorf("диаризация: {}", base::PathError("stat", p, errno));
    }
    // Files are validated before any runtime or toolkit call reads them.
    if (base::Error e = checkModels(segPath, embPath)) return e;
    g_ = TRY(segmentationGeometry(segPath));

    if (base::Error e = asr::ensureORT()) return base::Errorf("диаризация: {}", e);
    api_ = &asr::ORTApi();
    // The toolkit's session options: one thread inside and between
    // operators, everything else the runtime's default.
    asr::ort::OrtSessionOptions* opts = nullptr;
    TRY(wrap(api_->CreateSessionOptions(&opts)));
    // Each step runs only if the previous one succeeded, and the options are released on every
    // path.
    base::Error err = wrap(api_->SetIntraOpNumThreads(opts, NumThreads));
    if (!err) err = wrap(api_->SetInterOpNumThreads(opts, NumThreads));
    if (!err) err = wrap(api_->CreateSession(api_->env, segPath.c_str(), opts, &session_));
    api_->ReleaseSessionOptions(opts);
    // The runtime's own message is logged, while the caller receives only the generic createFailed
    // error.
    if (err) {
      base::Log(err.message());
      return base::Error::New(createFailed);
    }
    input_ = TRY(named(asr::ort::InputName(*api_, session_, 0)));
    output_ = TRY(named(asr::ort::OutputName(*api_, session_, 0)));

    // The library is opened after the session and held in lib_, so it stays loaded as long as the
    // extractor made from it.
    lib_ = TRY(openLibrary(dir));
    f_ = TRY(bindExtractor(lib_));
    EmbeddingConfig c;
    // Zeroes every field not set below, so the toolkit finds zero or null in each.
    std::memset(&c, 0, sizeof c);
    c.model = embPath.c_str();
    c.num_threads = NumThreads;
    c.provider = "cpu";
    // An exception thrown out of the toolkit's create is turned into a null extractor, so it ends
    // as createFailed like any other failed create.
    try {
      extractor_ = f_.create(&c);
    } catch (...) {
      extractor_ = nullptr;
    }
    if (!extractor_) return base::Error::New(createFailed);
    // dim_ is the length copied out of every embedding in embed.
    dim_ = f_.dim(extractor_);
    return {};
  }

  base::Result<WindowResult> Compute(const WindowSpan& span, std::span<const float> samples,
                                     bool embeddings) override {
    // The samples must match the span and fit in one window; e.g. a window of 160000 samples and a
    // span of 100000 passes and is padded.
    if (samples.size() != span.count || span.count > size_t(g_.windowSize)) {
      return base::Errorf("диаризация: окно {} из {} отсчётов вместо {}", span.index, samples.size(), span.count);
    }
    // The network always sees a whole window; a short one is padded with
    // silence.
    std::vector<float> padded;
    const float* x = samples.data();
    if (samples.size() < size_t(g_.windowSize)) {
      padded.assign(size_t(g_.windowSize), 0.0f);
      std::copy(samples.begin(), samples.end(), padded.begin());
      x = padded.data();
    }
    WindowResult r;
    std::vector<float> scores = TRY(segment(x, r.frames));
    r.active = decodePowerset(scores, r.frames, g_);
    if (!embeddings) return r;

    // One embedding per speaker with sample ranges; an embed error fails the whole window, while a
    // vector holding NaN is dropped without error.
    for (const SpeakerRanges& sr : embeddingRanges(r.active, r.frames, span.index, g_)) {
      std::vector<float> v = TRY(embed(span, samples, sr.ranges));
      bool nan = false;
      for (float e : v) nan = nan || std::isnan(e);
      if (!nan) r.embeddings.push_back({sr.speaker, std::move(v)});
    }
    return r;
  }

 private:
  base::Error wrap(asr::ort::OrtStatus* st) const {
    if (base::Error e = asr::ort::Check(*api_, st)) return base::Errorf("диаризация: {}", e);
    return {};
  }
  base::Result<std::string> named(base::Result<std::string> r) const {
    if (!r) return base::Errorf("диаризация: {}", r.error());
    return r;
  }

  base::Result<std::vector<float>> segment(const float* x, int& frames) {
    const int64_t shape[] = {1, 1, g_.windowSize};
    // The input tensor uses x's buffer in place, so x (or padded in Compute) must stay alive until
    // Run returns; the shape is 1 × 1 × windowSize.
    asr::ort::OrtValue* in = nullptr;
    TRY(wrap(api_->CreateTensorWithDataAsOrtValue(api_->cpu, const_cast<float*>(x),
                                                    size_t(g_.windowSize) * sizeof(float), shape, 3,
                                                    asr::ort::kFloat, &in)));
    const char* inNames[] = {input_.c_str()};
    const char* outNames[] = {output_.c_str()};
    asr::ort::OrtValue* out = nullptr;
    base::Error err = wrap(api_->Run(session_, nullptr, inNames, &in, 1, outNames, 1, &out));
    // The input is released right after Run, whether or not Run failed.
    api_->ReleaseValue(in);
    if (err) return err;
    std::vector<float> scores;
    err = copyScores(out, scores, frames);
    api_->ReleaseValue(out);
    if (err) return err;
    return scores;
  }

  base::Error copyScores(asr::ort::OrtValue* out, std::vector<float>& scores, int& frames) const {
    asr::ort::OrtTensorTypeAndShapeInfo* info = nullptr;
    TRY(wrap(api_->GetTensorTypeAndShape(out, &info)));
    size_t rank = 0;
    int type = 0;
    base::Error err = wrap(api_->GetDimensionsCount(info, &rank));
    if (!err) err = wrap(api_->GetTensorElementType(info, &type));
    int64_t dims[3] = {0, 0, 0};
    // Dimensions are read only for rank 3, so the three-element dims buffer is never overrun.
    if (!err && rank == 3) err = wrap(api_->GetDimensions(info, dims, 3));
    api_->ReleaseTensorTypeAndShapeInfo(info);
    if (err) return err;
    // The output must be a rank-3 float tensor with one column per class and between 1 and
    // windowSize frames.
    if (rank != 3 || type != asr::ort::kFloat || dims[2] != g_.classes || dims[1] < 1 || dims[1] > g_.windowSize) {
      return base::Error::New("диаризация: сеть сегментации вернула не то");
    }
    void* data = nullptr;
    TRY(wrap(api_->GetTensorMutableData(out, &data)));
    frames = static_cast<int>(dims[1]);
    const float* p = static_cast<const float*>(data);
    // Copies frames × classes scores, e.g. 100 frames and 7 classes give 700 floats, before the
    // caller releases the tensor.
    scores.assign(p, p + size_t(frames) * size_t(g_.classes));
    return {};
  }

  base::Result<std::vector<float>> embed(const WindowSpan& span, std::span<const float> samples,
                                         const std::vector<SampleRange>& ranges) {
    // One stream per call, destroyed before return on every path after it is created.
    const Stream* s = f_.createStream(extractor_);
    if (!s) return base::Error::New("диаризация: поток выделителя не создался");
    const auto begin = static_cast<int64_t>(span.start);
    const int64_t end = begin + static_cast<int64_t>(span.count);
    for (const SampleRange& r : ranges) {
      // Ranges are in absolute sample numbers: each is clipped to the window's end and shifted by
      // span.start, and a range starting before the window is skipped; e.g. start 32000, count
      // 160000 and range [40000, 200000) feed 152000 samples from offset 8000.
      const int64_t from = r.first, to = std::min<int64_t>(r.second, end);
      if (to - from > 0 && from >= begin) {
        f_.acceptWaveform(s, g_.sampleRate, samples.data() + (from - begin), static_cast<int32_t>(to - from));
      }
    }
    f_.inputFinished(s);
    std::vector<float> v;
    // Nothing is computed unless the extractor reports the stream ready; an unready stream or a
    // null result leaves v empty and becomes the too-short error.
    if (f_.isReady(extractor_, s)) {
      const float* e = f_.compute(extractor_, s);
      if (e) v.assign(e, e + dim_);
      f_.destroyEmbedding(e);
    }
    f_.destroyStream(s);
    if (v.empty()) return base::Errorf("диаризация: окно {}: голос слишком короткий для отпечатка", span.index);
    return v;
  }

  Geometry g_;
  const asr::ort::Api* api_ = nullptr;
  asr::ort::OrtSession* session_ = nullptr;
  std::string input_, output_;
  platform::SherpaLib lib_;
  extractorFuncs f_;
  const Extractor* extractor_ = nullptr;
  int32_t dim_ = 0;
};

}  // namespace

base::Result<std::unique_ptr<WindowModels>> WindowModels::Open(const std::string& dir) {
  auto m = std::make_unique<models>();
  // On failure m is destroyed here, and its destructor frees whatever open had already created.
  TRY(m->open(dir));
  return std::unique_ptr<WindowModels>(std::move(m));
}

base::Result<std::string> ModelsKey(const std::string& dir) {
  std::string id;
  // The library enters the key only when it resolves; a missing model file fails the whole key.
  auto lib = platform::ResolveSherpaLib(dir);
  std::vector<std::string> files = {dir + "/" + segModelPath, dir + "/" + embModelPath};
  if (lib) files.push_back(*lib);
  for (const std::string& p : files) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return base::Errorf("диаризация: {}", base::PathError("stat", p, errno));
    // Each file adds "path\nsize\nseconds.nanoseconds\n", with nine-digit nanoseconds, so any
    // change in size or modification time changes the digest.
    id += fmt::format("{}\n{}\n{}.{:09}\n", p, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  }
  return asr::Digest(id);
}

}  // namespace diarize

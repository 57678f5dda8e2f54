/*
 * Loads the onnxruntime library once per process and runs the three recognition networks (encoder,
 * prediction, joint) behind the Engine interface. ensureORT finds the library (an override, then
 * RECH_ORT_LIB, then install locations), loads it and caches both the API and any error. ORTApi
 * and loadEngine depend on that having succeeded. An ortEngine holds one session per network. Each
 * call takes the engine's mutex, wraps its input buffers as tensors, runs the session and copies
 * the float outputs into vectors. Inputs and Outputs release the runtime values on every return
 * path.
 */
#include "asr/engine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "asr/ort.h"
#include "platform/base_dir.h"

namespace asr {

namespace {

// Guards ortLibOverride, which SetORTLibOverride and ResolveORTLib may use from different threads.
std::mutex overrideMu;
std::string ortLibOverride;

std::once_flag ortOnce;
// Set at most once, inside call_once. A failed load is not retried, and every later ensureORT
// returns the same error.
base::Error ortInitErr;
const ort::Api* ortApi = nullptr;

constexpr const char* ortHint =
    "задайте RECH_ORT_LIB (переменной окружения или ключом asr.ort_lib в .env.rechev)";

std::string typeName(int t) {
  switch (t) {
    case 0: return "non-tensor";
    case ort::kFloat: return "tensor(float)";
    case ort::kInt32: return "tensor(int32)";
    case ort::kInt64: return "tensor(int64)";
    default: return fmt::format("tensor(type {})", t);
  }
}

// count is the element count reported by the runtime; it is 0 for an empty tensor.
struct TensorShape {
  int type = 0;  // 0 when the value is not a tensor
  std::vector<int64_t> dims;
  size_t count = 0;
};

base::Result<TensorShape> describe(const ort::Api& api, ort::OrtValue* v) {
  TensorShape s;
  int isTensor = 0;
  if (auto e = ort::Check(api, api.IsTensor(v, &isTensor))) return e;
  // A value that is not a tensor comes back with type 0. Callers then reject it, and typeName
  // prints it as "non-tensor".
  if (!isTensor) return s;
  ort::OrtTensorTypeAndShapeInfo* info = nullptr;
  if (auto e = ort::Check(api, api.GetTensorTypeAndShape(v, &info))) return e;
  // Each later step runs only if the earlier ones succeeded, and info is released whichever step
  // failed.
  base::Error err = ort::Check(api, api.GetTensorElementType(info, &s.type));
  size_t rank = 0;
  if (!err) err = ort::Check(api, api.GetDimensionsCount(info, &rank));
  if (!err) {
    s.dims.resize(rank);
    err = ort::Check(api, api.GetDimensions(info, s.dims.data(), rank));
  }
  if (!err) err = ort::Check(api, api.GetTensorShapeElementCount(info, &s.count));
  api.ReleaseTensorTypeAndShapeInfo(info);
  if (err) return err;
  return s;
}

// Copies a float32 output out of the runtime's buffer.
base::Result<std::vector<float>> clone32(const ort::Api& api, ort::OrtValue* v, std::string_view name,
                                         std::vector<int64_t>* dims = nullptr) {
  auto s = TRY(describe(api, v));
  if (s.type != ort::kFloat) return base::Error::New(fmt::format("{} type {}", name, typeName(s.type)));
  void* p = nullptr;
  if (auto e = ort::Check(api, api.GetTensorMutableData(v, &p))) return e;
  std::vector<float> out(s.count);
  // Copying is skipped when there are no elements, so an empty output gives an empty vector.
  if (s.count) std::memcpy(out.data(), p, s.count * sizeof(float));
  if (dims) *dims = std::move(s.dims);
  return out;
}

// The first element of an int64 or int32 tensor.
base::Result<int64_t> tensorLen(const ort::Api& api, ort::OrtValue* v) {
  auto s = TRY(describe(api, v));
  if (s.type != ort::kInt64 && s.type != ort::kInt32) {
    return base::Error::New(fmt::format("encoded_len type {}", typeName(s.type)));
  }
  if (s.count == 0) return base::Error::New("encoded_len пуст");
  void* p = nullptr;
  if (auto e = ort::Check(api, api.GetTensorMutableData(v, &p))) return e;
  // An int32 length is widened to int64; only the first element is read.
  if (s.type == ort::kInt64) return *static_cast<const int64_t*>(p);
  return int64_t(*static_cast<const int32_t*>(p));
}

// Run outputs, released on every path.
struct Outputs {
  Outputs(const ort::Api& api, size_t n) : api(api), v(n, nullptr) {}
  ~Outputs() {
    for (auto* x : v)
      if (x) api.ReleaseValue(x);
  }
  const ort::Api& api;
  std::vector<ort::OrtValue*> v;
};

// Input tensors over caller memory, released on every path.
struct Inputs {
  explicit Inputs(const ort::Api& api) : api(api) {}
  ~Inputs() {
    for (auto* x : v)
      if (x) api.ReleaseValue(x);
  }
  // The tensor borrows data without copying, so the memory must stay alive and unchanged until Run
  // returns. The Inputs object is destroyed at the end of the calling method, after Run.
  base::Error Add(void* data, size_t bytes, std::vector<int64_t> shape, int type) {
    ort::OrtValue* out = nullptr;
    if (auto e = ort::Check(api, api.CreateTensorWithDataAsOrtValue(api.cpu, data, bytes, shape.data(),
                                                                     shape.size(), type, &out))) {
      return e;
    }
    v.push_back(out);
    return {};
  }
  const ort::Api& api;
  std::vector<ort::OrtValue*> v;
};

class ortEngine final : public Engine {
 public:
  explicit ortEngine(const ort::Api& api) : api_(api) {}
  ~ortEngine() override { destroy(); }

  base::Error open(const std::string& dir, const EngineTuning& tuning) {
    if (auto e = create(dir + "/" + encoderFile, tuning.encoder, &enc_)) return base::Errorf("encoder: {}", e);
    if (auto e = create(dir + "/" + decoderFile, tuning.decoder, &dec_)) return base::Errorf("decoder: {}", e);
    if (auto e = create(dir + "/" + jointFile, tuning.joint, &join_)) return base::Errorf("joint: {}", e);
    return {};
  }

  void destroy() {
    // Each session pointer is set to null after release, so calling destroy twice, or on a partly
    // opened engine, releases nothing twice.
    for (auto** s : {&enc_, &dec_, &join_}) {
      if (*s) api_.ReleaseSession(*s);
      *s = nullptr;
    }
  }

  base::Result<Frames> encode(const Features& features) override {
    std::lock_guard lk(mu_);
    // Features are mel rows by T columns, and T is taken from the first row. With no columns the
    // encoder is not run, and an empty Frames is returned.
    int64_t T = features.empty() ? 0 : int64_t(features[0].size());
    if (T == 0) return Frames{};
    std::vector<float> flat;
    flat.reserve(size_t(nMels) * size_t(T));
    // Rows are laid end to end, which matches the row-major input shape {1, rows, T}.
    for (const auto& row : features) flat.insert(flat.end(), row.begin(), row.end());
    int64_t length = T;

    Inputs in(api_);
    // The row count comes from features.size(), not from nMels.
    if (auto e = in.Add(flat.data(), flat.size() * sizeof(float), {1, int64_t(features.size()), T}, ort::kFloat)) {
      return base::Errorf("audio_signal: {}", e);
    }
    if (auto e = in.Add(&length, sizeof length, {1}, ort::kInt64)) return base::Errorf("length: {}", e);
    const char* inNames[] = {"audio_signal", "length"};
    const char* outNames[] = {"encoded", "encoded_len"};
    Outputs out(api_, 2);
    // The encoder takes two named inputs and gives two named outputs; these names must match the
    // model file.
    if (auto e = ort::Check(api_, api_.Run(enc_, nullptr, inNames, in.v.data(), 2, outNames, 2, out.v.data()))) {
      return base::Errorf("encoder run: {}", e);
    }
    std::vector<int64_t> dims;
    auto data = TRY(clone32(api_, out.v[0], "encoded", &dims));
    int64_t L = TRY(tensorLen(api_, out.v[1]));
    Frames frames = transposeEnc(data, dims);
    // A length the encoder cannot have produced means the whole axis.
    if (L >= 1 && L < int64_t(frames.size())) frames.resize(size_t(L));
    return frames;
  }

  base::Result<DecodeOut> decode(int64_t x, const std::vector<float>& h, const std::vector<float>& c) override {
    std::lock_guard lk(mu_);
    int64_t tok = x;
    // The state vectors are copied because Add needs writable memory, while the parameters are
    // const.
    std::vector<float> hIn = h, cIn = c;
    Inputs in(api_);
    // The token is shaped {1, 1}, and each state vector {1, 1, H}, where H is its length.
    if (auto e = in.Add(&tok, sizeof tok, {1, 1}, ort::kInt64)) return base::Errorf("decoder run: {}", e);
    if (auto e = in.Add(hIn.data(), hIn.size() * sizeof(float), {1, 1, int64_t(hIn.size())}, ort::kFloat)) {
      return base::Errorf("decoder run: {}", e);
    }
    if (auto e = in.Add(cIn.data(), cIn.size() * sizeof(float), {1, 1, int64_t(cIn.size())}, ort::kFloat)) {
      return base::Errorf("decoder run: {}", e);
    }
    const char* inNames[] = {"x", "h.1", "c.1"};
    const char* outNames[] = {"dec", "h", "c"};
    Outputs out(api_, 3);
    if (auto e = ort::Check(api_, api_.Run(dec_, nullptr, inNames, in.v.data(), 3, outNames, 3, out.v.data()))) {
      return base::Errorf("decoder run: {}", e);
    }
    DecodeOut r;
    r.dec = TRY(clone32(api_, out.v[0], "dec"));
    r.h = TRY(clone32(api_, out.v[1], "h"));
    r.c = TRY(clone32(api_, out.v[2], "c"));
    return r;
  }

  base::Result<std::vector<float>> joint(const std::vector<float>& enc, const std::vector<float>& dec) override {
    std::lock_guard lk(mu_);
    // The frame and the prediction output are copied into writable buffers for the borrowed input
    // tensors.
    std::vector<float> e = enc, d = dec;
    Inputs in(api_);
    // Each vector is passed as a column, shaped {1, N, 1}, for a single frame and a single step.
    if (auto err = in.Add(e.data(), e.size() * sizeof(float), {1, int64_t(e.size()), 1}, ort::kFloat)) {
      return base::Errorf("joint run: {}", err);
    }
    if (auto err = in.Add(d.data(), d.size() * sizeof(float), {1, int64_t(d.size()), 1}, ort::kFloat)) {
      return base::Errorf("joint run: {}", err);
    }
    const char* inNames[] = {"enc", "dec"};
    const char* outNames[] = {"joint"};
    Outputs out(api_, 1);
    if (auto err = ort::Check(api_, api_.Run(join_, nullptr, inNames, in.v.data(), 2, outNames, 1, out.v.data()))) {
      return base::Errorf("joint run: {}", err);
    }
    return clone32(api_, out.v[0], "joint");
  }

 private:
  // The options are released whether or not session creation succeeds. On failure, *s keeps
  // whatever CreateSession left there.
  base::Error create(const std::string& path, const SessionTuning& t, ort::OrtSession** s) {
    ort::OrtSessionOptions* opts = nullptr;
    if (auto e = ort::Check(api_, api_.CreateSessionOptions(&opts))) return e;
    base::Error err = configure(opts, t);
    if (!err) err = ort::Check(api_, api_.CreateSession(api_.env, path.c_str(), opts, s));
    api_.ReleaseSessionOptions(opts);
    return err;
  }

  base::Error configure(ort::OrtSessionOptions* opts, const SessionTuning& t) {
    // The networks are chains: one operator at a time, so no pool between
    // operators.
    TRY(ort::Check(api_, api_.SetInterOpNumThreads(opts, 1)));
    TRY(ort::Check(api_, api_.SetIntraOpNumThreads(opts, t.intraOpThreads)));
    TRY(ort::Check(api_, api_.SetSessionGraphOptimizationLevel(opts, t.graphOptimization)));
    // The memory arena and spinning are changed only when the tuning turns them off; otherwise the
    // runtime's defaults stay.
    if (!t.memoryArena) TRY(ort::Check(api_, api_.DisableCpuMemArena(opts)));
    if (!t.spinning) TRY(ort::Check(api_, api_.AddSessionConfigEntry(opts, "session.intra_op.allow_spinning", "0")));
    return {};
  }

  const ort::Api& api_;
  std::mutex mu_;
  ort::OrtSession* enc_ = nullptr;
  ort::OrtSession* dec_ = nullptr;
  ort::OrtSession* join_ = nullptr;
};

}  // namespace

void SetORTLibOverride(std::string path) {
  std::lock_guard lk(overrideMu);
  ortLibOverride = std::move(path);
}

// Candidates are tried in order: two paths beside the executable's directory, then one under home.
// lexically_normal collapses "..", so "/p/bin/../lib/libonnxruntime.so" becomes
// "/p/lib/libonnxruntime.so". The first candidate that exists wins.
base::Result<std::string> resolveORTLibFrom(const std::string& exeDir, const std::string& home) {
  std::vector<std::string> candidates;
  auto clean = [](const std::string& p) { return std::filesystem::path(p).lexically_normal().string(); };
  if (!exeDir.empty()) {
    candidates.push_back(clean(exeDir + "/../lib/rechevik/libonnxruntime.so"));
    candidates.push_back(clean(exeDir + "/../lib/libonnxruntime.so"));
  }
  if (!home.empty()) candidates.push_back(clean(home + "/opt/gigaam-asr/lib/libonnxruntime.so"));
  if (candidates.empty()) {
    return base::Error::New(fmt::format(
        "рантайм onnxruntime не найден: ни каталог бинаря, ни домашний каталог не определены; {}", ortHint));
  }
  if (auto p = platform::FirstExisting(candidates)) return *p;
  return base::Error::New(
      fmt::format("рантайм onnxruntime не найден: проверены {}; {}", fmt::join(candidates, ", "), ortHint));
}

// Precedence is the override, then a non-empty RECH_ORT_LIB, then the search. The first two are
// returned without checking that the file exists.
base::Result<std::string> ResolveORTLib() {
  {
    std::lock_guard lk(overrideMu);
    if (!ortLibOverride.empty()) return ortLibOverride;
  }
  if (const char* env = std::getenv("RECH_ORT_LIB"); env && *env) return std::string(env);
  auto exe = platform::ExecutableDir();
  return resolveORTLibFrom(exe ? *exe : "", platform::HomeDir());
}

base::Error ensureORT() {
  // Only the first call resolves and loads. An override set after that has no effect on this
  // process.
  std::call_once(ortOnce, [] {
    auto path = ResolveORTLib();
    if (!path) {
      ortInitErr = path.error();
      return;
    }
    auto api = ort::Load(*path);
    if (!api) {
      ortInitErr = api.error();
      return;
    }
    ortApi = *api;
  });
  return ortInitErr;
}

// Dereferences the cached pointer, so it is valid only after ensureORT has returned no error.
const ort::Api& ORTApi() { return *ortApi; }

// Checks only that each model file can be stat'ed, reporting the first one that cannot. The
// vocabulary file is checked too, although no session is created from it.
base::Error requireModel(const std::string& dir) {
  for (const char* f : {encoderFile, decoderFile, jointFile, vocabFile}) {
    std::string p = dir + "/" + f;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return base::Errorf("модель {}: {}", f, base::PathError("stat", p, errno));
  }
  return {};
}

EngineTuning chosenTuning() {
  // Measured with the benchmark encoder on this 2-core machine
  // (docs/benchmarks.md, "Session options"). The encoder keeps the runtime's
  // defaults: no other option was faster beyond the noise of a shared
  // machine. The prediction and joint networks run once per token and once
  // per encoder frame, each run far too short to share: a single thread
  // (no pool to wake or to spin) was the fastest per frame.
  EngineTuning t;
  // The encoder keeps EngineTuning's defaults; only the prediction and joint sessions are set to
  // one thread without spinning.
  for (SessionTuning* small : {&t.decoder, &t.joint}) {
    small->intraOpThreads = 1;
    small->spinning = false;
  }
  return t;
}

base::Result<std::unique_ptr<Engine>> loadEngine(const std::string& dir) { return loadEngineTuned(dir, chosenTuning()); }

base::Result<std::unique_ptr<Engine>> loadEngineTuned(const std::string& dir, const EngineTuning& tuning) {
  if (auto e = ensureORT()) return e;
  // ortApi is set here, because ensureORT just returned no error.
  auto eng = std::make_unique<ortEngine>(*ortApi);
  if (auto e = eng->open(dir, tuning)) return e;  // the destructor releases what was created
  return std::unique_ptr<Engine>(std::move(eng));
}

// The encoder output is laid out as [batch, C, T], channel-major; the result is T frames of C
// values. For example, C=2 and T=3 with data [a0 a1 a2 b0 b1 b2] gives frames [a0 b0], [a1 b1],
// [a2 b2]. A rank other than 3, a negative dimension or too little data gives an empty result.
Frames transposeEnc(std::span<const float> data, std::span<const int64_t> dims) {
  if (dims.size() != 3 || dims[1] < 0 || dims[2] < 0) return {};
  size_t C = size_t(dims[1]), T = size_t(dims[2]);
  // Only the first batch entry is read.
  if (data.size() < C * T) return {};
  Frames frames(T, std::vector<float>(C));
  for (size_t t = 0; t < T; t++) {
    for (size_t c = 0; c < C; c++) frames[t][c] = data[c * T + t];
  }
  return frames;
}

}  // namespace asr

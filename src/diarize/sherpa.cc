/*
 * Runs the toolkit's whole-file speaker diarization through a library opened at run time from the
 * models folder, binding its C functions by name. runSherpa resolves the folder, library and
 * functions, checks the model files, builds the config record, creates the diarizer and processes
 * all samples in one call. It uses the progress-reporting variant only when both a callback and
 * that function exist, then copies the start-sorted segments into turns. Failures to find the
 * folder, library, functions or models are logged and give no turns. A diarizer or result that is
 * not produced is an error. Toolkit objects are held by owners that free them through the
 * library's own functions.
 */
#include "diarize/sherpa.h"

#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "base/log.h"
#include "diarize/model_check.h"
#include "diarize/progress.h"

namespace diarize {
namespace {

constexpr std::string_view consequence = "разметка выключена";

template <typename Fn>
base::Error bind(const platform::SherpaLib& lib, Fn*& out, const char* name) {
  if (base::Error e = lib.Bind(out, name)) return base::Errorf("диаризация: {}", e);
  return {};
}

// Owners of the toolkit's objects; each frees through the library's own
// function, so they must go before the library does.
template <typename T>
struct toolkitFree {
  void (*fn)(const T*) = nullptr;
  void operator()(const T* p) const {
    // A null object or an owner built without a free function frees nothing.
    if (p && fn) fn(p);
  }
};
template <typename T>
using toolkitPtr = std::unique_ptr<const T, toolkitFree<T>>;

}  // namespace

DiarizationConfig makeConfig(const std::string& segPath, const std::string& embPath, int speakers,
                             Threads threads) {
  // Static, so the provider pointer stored in the record stays valid after this function returns.
  static const char* const cpu = "cpu";
  DiarizationConfig c;
  // Zeroing leaves both debug fields off and every field not set below at zero.
  std::memset(&c, 0, sizeof c);
  c.segmentation.pyannote.model = segPath.c_str();
  c.segmentation.pyannote.window_shift_ratio = 0;  // the toolkit's default
  c.segmentation.num_threads = threads.segmentation;
  c.segmentation.provider = cpu;
  c.embedding.model = embPath.c_str();
  c.embedding.num_threads = threads.embedding;
  c.embedding.provider = cpu;
  // Any count below 1 becomes -1, for example 0 for an unknown count; 3 stays 3.
  c.clustering.num_clusters = speakers >= 1 ? speakers : -1;
  c.clustering.threshold = clusterThreshold;
  c.min_duration_on = minDurationOn;
  c.min_duration_off = minDurationOff;
  return c;
}

base::Result<platform::SherpaLib> openLibrary(const std::string& dir) {
  auto path = platform::ResolveSherpaLib(dir);
  if (!path) return base::Errorf("диаризация: {}", path.error());
  auto lib = platform::SherpaLib::Open(*path, consequence);
  if (!lib) return base::Errorf("диаризация: {}", lib.error());
  return std::move(*lib);
}

// The first function that cannot be bound stops resolution with its error. The progress variant is
// resolved apart from these because it may be absent.
base::Result<sherpaFuncs> resolveFuncs(const platform::SherpaLib& lib) {
  sherpaFuncs f;
  TRY(bind(lib, f.create, "SherpaOnnxCreateOfflineSpeakerDiarization"));
  TRY(bind(lib, f.destroy, "SherpaOnnxDestroyOfflineSpeakerDiarization"));
  TRY(bind(lib, f.process, "SherpaOnnxOfflineSpeakerDiarizationProcess"));
  TRY(bind(lib, f.numSegments, "SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments"));
  TRY(bind(lib, f.sortByStartTime, "SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime"));
  TRY(bind(lib, f.destroySegment, "SherpaOnnxOfflineSpeakerDiarizationDestroySegment"));
  TRY(bind(lib, f.destroyResult, "SherpaOnnxOfflineSpeakerDiarizationDestroyResult"));
  return f;
}

void resolveProcessCallback(const platform::SherpaLib& lib, sherpaFuncs& f) {
  // A failed bind is not an error: the pointer is set to null, and useCallbackPath then takes the
  // plain process call.
  if (lib.Bind(f.processCallback, "SherpaOnnxOfflineSpeakerDiarizationProcessWithCallback")) {
    f.processCallback = nullptr;
  }
}

bool useCallbackPath(const ProgressFunc& onProgress, const sherpaFuncs& f) {
  return onProgress && f.processCallback != nullptr;
}

// Start and end are widened from float to double, and the speaker number is copied unchanged.
std::vector<Turn> copyTurns(const SegmentRecord* segs, int32_t n) {
  std::vector<Turn> turns;
  if (!segs || n <= 0) return turns;
  turns.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; i++) {
    turns.push_back(Turn{static_cast<double>(segs[i].start), static_cast<double>(segs[i].end), segs[i].speaker});
  }
  return turns;
}

// Only finds and opens the library. No functions are bound and no models are checked.
base::Error CheckLib() {
  std::string dir = ResolveDir().value_or("");
  auto lib = openLibrary(dir);
  if (!lib) return lib.error();
  return {};
}

namespace {

base::Result<std::vector<Turn>> runSherpa(std::span<const float> samples, int speakers, ProgressFunc onProgress,
                                          Threads threads) {
  auto dir = ResolveDir();
  if (!dir) {
    base::Log(dir.error().message());
    return std::vector<Turn>{};
  }
  auto lib = openLibrary(*dir);
  if (!lib) {
    base::Log(lib.error().message());
    return std::vector<Turn>{};
  }
  auto funcs = resolveFuncs(*lib);
  if (!funcs) {
    base::Log(funcs.error().message());
    return std::vector<Turn>{};
  }
  const sherpaFuncs& f = *funcs;
  // f refers to *funcs, so the callback pointer set here is seen through f.
  resolveProcessCallback(*lib, *funcs);

  // Declared in the reverse of the order they are freed in.
  std::optional<throttleRegistration> registration;
  const std::string segPath = *dir + "/" + segModelPath;
  const std::string embPath = *dir + "/" + embModelPath;
  const DiarizationConfig config = makeConfig(segPath, embPath, speakers, threads);
  // The metadata is checked before create, so a model that fails the check is logged and gives no
  // turns instead of reaching the toolkit.
  if (base::Error err = checkModels(segPath, embPath)) {
    base::Log(err.message());
    return std::vector<Turn>{};
  }

  // The free function is fixed now, so whatever create returns, including null, is handled by the
  // same owner.
  toolkitPtr<SherpaDiarizer> diarizer(nullptr, {f.destroy});
  try {
    diarizer.reset(f.create(&config));
  } catch (...) {
    // A model file the runtime cannot read throws through the C layer.
    diarizer.reset();
  }
  if (!diarizer) return base::Error::New("диаризатор не создался");

  // The cast cannot overflow, because runWithThreads refuses longer input.
  const auto count = static_cast<int32_t>(samples.size());
  toolkitPtr<SherpaResult> result(nullptr, {f.destroyResult});
  try {
    if (useCallbackPath(onProgress, f)) {
      // The registration lives in runSherpa's scope, so it stays alive for the whole
      // processCallback call that receives its arg.
      registration.emplace(newProgressThrottle(std::move(onProgress)));
      result.reset(f.processCallback(diarizer.get(), samples.data(), count, goDiarizeProgress, registration->arg()));
    } else {
      result.reset(f.process(diarizer.get(), samples.data(), count));
    }
  } catch (...) {
    result.reset();
  }
  if (!result) return base::Error::New("диаризация: пустой результат");

  const int32_t n = f.numSegments(result.get());
  // With no segments there is no sort call; result is still freed by its owner on return.
  if (n <= 0) return std::vector<Turn>{};
  // segs is declared after result and so is freed before it, and result in turn before the
  // diarizer.
  toolkitPtr<SegmentRecord> segs(f.sortByStartTime(result.get()), {f.destroySegment});
  if (!segs) return base::Error::New("диаризация: нет сегментов");
  return copyTurns(segs.get(), n);
}

}  // namespace

// These are the same checks as run.cc's checkInput, with empty input returning no turns before the
// length check.
base::Result<std::vector<Turn>> runWithThreads(std::span<const float> samples, int sampleRate, int speakers,
                                               ProgressFunc onProgress, Threads threads) {
  if (sampleRate != 16000) return base::Errorf("диаризация ждёт 16000 Гц, получено {}", sampleRate);
  if (samples.empty()) return std::vector<Turn>{};
  // The toolkit counts samples in 32 bits (about 37 hours at 16 kHz).
  if (samples.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    return base::Errorf("диаризация: запись слишком длинная ({} отсчётов)", samples.size());
  }
  return runSherpa(samples, speakers, std::move(onProgress), threads);
}

base::Result<std::vector<Turn>> RunToolkit(std::span<const float> samples, int sampleRate, int speakers,
                                           ProgressFunc onProgress) {
  // Threads{} gives NumThreads to both models.
  return runWithThreads(samples, sampleRate, speakers, std::move(onProgress), Threads{});
}

}  // namespace diarize

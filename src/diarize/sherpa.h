// The toolkit's offline speaker diarization, bound at run time. The records
// below mirror the layouts of the library version platform::kSherpaVersion
// (the only one opened); nothing here includes the toolkit's own header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "diarize/diarize.h"
#include "diarize/pipeline.h"
#include "platform/sherpa_lib.h"

namespace diarize {

struct PyannoteConfig {
  const char* model;
  float window_shift_ratio;
};
struct SegmentationConfig {
  PyannoteConfig pyannote;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
};
struct EmbeddingConfig {
  const char* model;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
};
struct ClusteringConfig {
  int32_t num_clusters;
  float threshold;
};
struct DiarizationConfig {
  SegmentationConfig segmentation;
  EmbeddingConfig embedding;
  ClusteringConfig clustering;
  float min_duration_on;
  float min_duration_off;
};
struct SegmentRecord {
  float start;
  float end;
  int32_t speaker;
};

static_assert(sizeof(PyannoteConfig) == 16);
static_assert(offsetof(SegmentationConfig, num_threads) == 16 && offsetof(SegmentationConfig, provider) == 24);
static_assert(sizeof(SegmentationConfig) == 32 && sizeof(EmbeddingConfig) == 24);
static_assert(offsetof(EmbeddingConfig, provider) == 16);
static_assert(sizeof(ClusteringConfig) == 8);
static_assert(offsetof(DiarizationConfig, embedding) == 32 && offsetof(DiarizationConfig, clustering) == 56);
static_assert(offsetof(DiarizationConfig, min_duration_on) == 64 && offsetof(DiarizationConfig, min_duration_off) == 68);
static_assert(sizeof(DiarizationConfig) == 72);
static_assert(sizeof(SegmentRecord) == 12);

struct SherpaDiarizer;
struct SherpaResult;
using ProgressCallback = int32_t (*)(int32_t done, int32_t total, void* arg);

struct sherpaFuncs {
  const SherpaDiarizer* (*create)(const DiarizationConfig*) = nullptr;
  void (*destroy)(const SherpaDiarizer*) = nullptr;
  const SherpaResult* (*process)(const SherpaDiarizer*, const float*, int32_t) = nullptr;
  int32_t (*numSegments)(const SherpaResult*) = nullptr;
  const SegmentRecord* (*sortByStartTime)(const SherpaResult*) = nullptr;
  void (*destroySegment)(const SegmentRecord*) = nullptr;
  void (*destroyResult)(const SherpaResult*) = nullptr;
  // Absent in builds without progress reports.
  const SherpaResult* (*processCallback)(const SherpaDiarizer*, const float*, int32_t, ProgressCallback,
                                         void*) = nullptr;
};

// ONNX Runtime threads of each of the two models in one run.
struct Threads {
  int segmentation = NumThreads;
  int embedding = NumThreads;
};

// The record passed on every run. The pointers borrow from the arguments.
DiarizationConfig makeConfig(const std::string& segPath, const std::string& embPath, int speakers,
                             Threads threads = {});

// RunWithProgress with other thread counts, for the benchmarks that choose
// them.
base::Result<std::vector<Turn>> runWithThreads(std::span<const float> samples, int sampleRate, int speakers,
                                               ProgressFunc onProgress, Threads threads);

// Finds, opens and version-checks the library; errors read "диаризация: ...".
base::Result<platform::SherpaLib> openLibrary(const std::string& dir);
base::Result<sherpaFuncs> resolveFuncs(const platform::SherpaLib& lib);
void resolveProcessCallback(const platform::SherpaLib& lib, sherpaFuncs& f);

bool useCallbackPath(const ProgressFunc& onProgress, const sherpaFuncs& f);

std::vector<Turn> copyTurns(const SegmentRecord* segs, int32_t n);

}  // namespace diarize

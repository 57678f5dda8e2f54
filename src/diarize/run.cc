/*
 * Checks the input, opens the window models from the configured folder and, when a cache place is
 * given, opens a window cache keyed by those models. It then walks the planned windows in order,
 * taking each window's result from the cache or computing and storing it, and reports progress per
 * window. Finally it assembles speaker turns from all the window results. Having no usable models
 * folder is not an error: it is logged and the run returns no turns.
 */
#include <limits>
#include <optional>

#include "base/log.h"
#include "diarize/diarize.h"
#include "diarize/progress.h"
#include "diarize/window.h"
#include "diarize/window_cache.h"

namespace diarize {
namespace {

// Only the rate and the upper length are checked here. Empty input passes, and run handles it
// before any model is opened.
base::Error checkInput(std::span<const float> samples, int sampleRate) {
  if (sampleRate != 16000) return base::Errorf("диаризация ждёт 16000 Гц, получено {}", sampleRate);
  // The toolkit's rules count samples in 32 bits (about 37 hours at 16 kHz).
  if (samples.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    return base::Errorf("диаризация: запись слишком длинная ({} отсчётов)", samples.size());
  }
  return {};
}

// Models of the configured folder; nullopt (the reason logged) when there
// is nothing to run them with.
base::Result<std::optional<std::unique_ptr<WindowModels>>> openModels() {
  auto dir = ResolveDir();
  if (!dir) {
    base::Log(dir.error().message());
    return std::optional<std::unique_ptr<WindowModels>>{};
  }
  auto m = WindowModels::Open(*dir);
  if (!m) {
    // A failure whose message equals createFailed goes to the caller as an error. Any other open
    // failure is logged and handled like an absent folder.
    if (m.error().message() == createFailed) return m.error();
    base::Log(m.error().message());
    return std::optional<std::unique_ptr<WindowModels>>{};
  }
  return std::optional<std::unique_ptr<WindowModels>>(std::move(*m));
}

base::Result<std::vector<Turn>> run(const base::Context& ctx, std::span<const float> samples, int sampleRate, int speakers,
                                    ProgressFunc onProgress, const std::string* top, const std::string* rel) {
  TRY(checkInput(samples, sampleRate));
  if (samples.empty()) return std::vector<Turn>{};
  auto models = TRY(openModels());
  // nullopt from openModels means nothing to run with, so the result is an empty turn list and not
  // an error.
  if (!models) return std::vector<Turn>{};
  std::optional<WindowCache> cache;
  // top is only non-null from RunCached, which always passes rel with it. A failed models key is
  // only logged, and the run goes on without a cache.
  if (top) {
    if (auto key = ModelsKey(*ResolveDir())) {
      cache.emplace(*top, *rel, *key);
    } else {
      base::Log(key.error().message());
    }
  }
  return RunWindows(ctx, **models, samples, speakers, std::move(onProgress), cache ? &*cache : nullptr);
}

}  // namespace

base::Result<std::vector<Turn>> RunWindows(const base::Context& ctx, WindowModels& models, std::span<const float> samples, int speakers,
                                           ProgressFunc onProgress, const WindowCache* cache) {
  const Geometry& g = models.geometry();
  const std::vector<WindowSpan> plan = PlanWindows(samples.size(), g);
  // A track of one window is told apart by the window alone.
  const bool embeddings = plan.size() > 1;
  std::shared_ptr<progressThrottle> progress;
  if (onProgress) progress = newProgressThrottle(std::move(onProgress));
  std::vector<WindowResult> windows;
  windows.reserve(plan.size());
  for (const WindowSpan& w : plan) {
    // Cancellation is checked before each window, so a cancelled context returns its error and
    // drops the windows already gathered.
    TRY(ctx.Err());
    const auto pcm = samples.subspan(w.start, w.count);
    std::optional<WindowResult> r;
    // The embeddings flag is part of the lookup, so an entry stored for frames only does not serve
    // a run of several windows.
    if (cache) r = cache->Find(w, pcm, embeddings);
    if (!r) {
      r = TRY(models.Compute(w, pcm, embeddings));
      if (cache) {
        // A failed store is logged only; the computed result is still used.
        if (base::Error e = cache->Store(w, pcm, embeddings, *r)) base::Log(fmt::format("диаризация: {}", e));
      }
    }
    windows.push_back(std::move(*r));
    // After the third window of a twelve-window plan this reports 3 of 12.
    if (progress) progress->onChunk(static_cast<int>(windows.size()), static_cast<int>(plan.size()));
  }
  return AssembleTurns(windows, samples.size(), speakers, g);
}

base::Result<std::vector<Turn>> RunWithProgress(std::span<const float> samples, int sampleRate, int speakers,
                                                ProgressFunc onProgress) {
  // No context to cancel and no cache place, so every window is computed.
  return run(base::Context::Background(), samples, sampleRate, speakers, std::move(onProgress), nullptr, nullptr);
}

base::Result<std::vector<Turn>> RunCached(const base::Context& ctx, std::span<const float> samples, int sampleRate,
                                          int speakers, ProgressFunc onProgress, const std::string& top,
                                          const std::string& rel) {
  return run(ctx, samples, sampleRate, speakers, std::move(onProgress), &top, &rel);
}

}  // namespace diarize

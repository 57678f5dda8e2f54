/*
 * Splits audio into chunks of at most maxChunkSamples that overlap by overlapSamples and
 * recognises them in order on one borrowed engine. Each chunk's segment times are shifted by its
 * start, and its first segment is stitched to the previous chunk's last. runChunksFrom drives
 * every path. TranscribePCM feeds it views into memory, while TranscribeCached and
 * TranscribeTurnsProgress read each chunk from the file only when its turn comes.
 * RecognizeWholeChunks instead walks the full-length chunks alone through a ChunkCache. Every
 * entry point borrows its engine and vocabulary through borrow before recognising, and the lease
 * lasts until the call returns.
 */
#include "asr/transcribe.h"

#include <optional>

#include "asr/chunk_cache.h"
#include "asr/engine_cache.h"
#include "asr/rnnt.h"
#include "asr/stitch.h"
#include "asr/wav.h"
#include "asr/wav_reader.h"

namespace asr {

namespace {

// Each chunk starts 400000 - 32000 = 368000 samples after the previous one, so neighbours share
// 32000 samples, or 2 s.
constexpr size_t chunkStep = maxChunkSamples - overlapSamples;

// The text of the last segment that has any.
std::string lastChunkText(const std::vector<Segment>& segs) {
  // Walks backwards to the last segment with text; it returns an empty string when none has any.
  for (auto it = segs.rbegin(); it != segs.rend(); ++it)
    if (!it->Text.empty()) return it->Text;
  return "";
}

base::Result<std::vector<Segment>> transcribeEngine(const base::Context& ctx, Engine& engine, const Vocab& vocab,
                                                    std::span<const float> pcm, const OnChunk& on) {
  return runChunks(
      ctx, chunkPCM(pcm), [&](std::span<const float> chunk) { return transcribeChunk(engine, chunk, vocab); }, on);
}

// One chunk that starts at sample start of the track: from the cache when
// it is whole and cached, else recognised (and kept when whole).
base::Result<std::vector<Segment>> cachedChunk(Engine& engine, const Vocab& vocab, const ChunkCache* cache,
                                               size_t index, size_t start, std::span<const float> pcm) {
  // Only full-length chunks are looked up or stored, keyed by their index, absolute start and
  // samples; a shorter chunk is always recognised.
  const bool whole = cache && pcm.size() == maxChunkSamples;
  if (whole) {
    if (auto hit = cache->Find(index, start, pcm)) return *hit;
  }
  auto segs = TRY(transcribeChunk(engine, pcm, vocab));
  // A chunk that could not be kept is simply recognised again next time.
  if (whole) (void)cache->Store(index, start, pcm, segs);
  return segs;
}

struct Borrowed {
  EngineLease engine;
  std::shared_ptr<const Vocab> vocab;
};

// The checks and loads that precede every recognition. The engine goes back
// to the cache when the returned value is dropped, on every path.
base::Result<Borrowed> borrow(const std::string& modelDir, const EngineSource& engines = {}) {
  // Missing models and runtime setup errors are returned before any engine is taken from the
  // cache.
  if (auto e = requireModel(modelDir)) return e;
  if (auto e = ensureORT()) return e;
  Borrowed b;
  // An empty source means the shared engine, as the header states.
  b.engine = TRY(acquireFrom(engines, modelDir));
  b.vocab = TRY(loadVocabCached(modelDir + "/" + vocabFile));
  return b;
}

base::Result<std::vector<Segment>> transcribeOnceProgress(const base::Context& ctx, std::span<const float> pcm,
                                                          const std::string& modelDir, const OnChunk& on) {
  auto b = TRY(borrow(modelDir));
  return transcribeEngine(ctx, *b.engine, *b.vocab, pcm, on);
}

// Recognises count samples of the track from first on, reading each chunk
// from the file only when its turn comes. Whole chunks are taken from the
// cache when it holds them, and kept there when it does not.
base::Result<std::vector<Segment>> transcribeTrack(const base::Context& ctx, Engine& engine, const Vocab& vocab,
                                                   const WavReader& track, size_t first, size_t count,
                                                   const OnChunk& on, const ChunkCache* cache = nullptr) {
  // The ranges count from first, so reads add first while the chunk starts passed on stay relative
  // to it.
  auto ranges = chunkRanges(count);
  PCM piece;
  size_t at = 0;
  // The recognizer gets only samples, so the index is kept in at. This works because runChunksFrom
  // calls chunkAt(i) and then rec for that same chunk before asking for the next. The span handed
  // on views piece, which stays valid until the next chunkAt overwrites it.
  auto chunkAt = [&](size_t i) -> base::Result<audioChunk> {
    at = i;
    piece = TRY(track.Read(first + ranges[i].start, ranges[i].size));
    return audioChunk{piece, ranges[i].start};
  };
  auto rec = [&](std::span<const float> chunk) -> base::Result<std::vector<Segment>> {
    // The cache is keyed by the absolute position in the track, so a chunk found through a turn's
    // offset would not match one found from track start.
    return cachedChunk(engine, vocab, cache, at, first + ranges[at].start, chunk);
  };
  return runChunksFrom(ctx, ranges.size(), chunkAt, rec, on);
}

}  // namespace

// For example, with n = 800000 the ranges are (0, 400000), (368000, 400000) and (736000, 64000).
// The break stops once a chunk reaches n, so n = 400000 yields one chunk rather than also a
// 32000-sample tail lying wholly in the overlap. With n = 0 the result is empty.
std::vector<chunkRange> chunkRanges(size_t n) {
  std::vector<chunkRange> chunks;
  for (size_t start = 0; start < n; start += chunkStep) {
    size_t size = std::min(maxChunkSamples, n - start);
    chunks.push_back({start, size});
    if (start + size == n) break;
  }
  return chunks;
}

std::vector<audioChunk> chunkPCM(std::span<const float> pcm) {
  std::vector<audioChunk> chunks;
  for (const auto& r : chunkRanges(pcm.size())) chunks.push_back({pcm.subspan(r.start, r.size), r.start});
  return chunks;
}

int CountChunks(std::span<const float> pcm) { return CountChunks(pcm.size()); }

// This gives the same count as chunkRanges: for n = 800000 it is 1 + (400000 + 367999) / 368000 =
// 3.
int CountChunks(size_t n) {
  if (n == 0) return 0;
  if (n <= maxChunkSamples) return 1;
  return int(1 + (n - maxChunkSamples + chunkStep - 1) / chunkStep);
}

std::vector<Segment> shiftSegments(const std::vector<Segment>& segs, std::chrono::nanoseconds off) {
  std::vector<Segment> out = segs;
  for (auto& s : out) {
    s.Start += off;
    s.End += off;
  }
  return out;
}

base::Result<std::vector<Segment>> runChunks(const base::Context& ctx, const std::vector<audioChunk>& chunks,
                                             const ChunkRecognizer& rec, const OnChunk& on) {
  return runChunksFrom(
      ctx, chunks.size(), [&](size_t i) -> base::Result<audioChunk> { return chunks[i]; }, rec, on);
}

// prevIdx is the index in out of the previous chunk's last segment, and it is set only when that
// chunk produced segments. stitch gets that segment and this chunk's first one, and its returned
// text is what progress reports. After an empty chunk or at the start, the report is the chunk's
// last non-empty text instead.
base::Result<std::vector<Segment>> runChunksFrom(const base::Context& ctx, size_t count, const ChunkSource& chunkAt,
                                                 const ChunkRecognizer& rec, const OnChunk& on) {
  std::vector<Segment> out;
  std::optional<size_t> prevIdx;
  int total = int(count);
  for (int i = 0; i < total; i++) {
    if (auto e = ctx.Err()) return e;
    const audioChunk ch = TRY(chunkAt(size_t(i)));
    auto segs = TRY(rec(ch.pcm));
    // The offset converts the chunk's start from samples to nanoseconds. For example, 368000
    // samples at 16 kHz is 23 s. Multiplying before dividing keeps it exact, and the product fits
    // in int64.
    auto off = std::chrono::nanoseconds(int64_t(ch.start) * 1000000000 / sampleRate);
    if (off.count() != 0 && !segs.empty()) segs = shiftSegments(segs, off);
    std::string added;
    if (segs.empty()) {
      // Nothing to stitch the next chunk to.
      prevIdx.reset();
    } else {
      if (!prevIdx) added = lastChunkText(segs);
      else added = stitch(out[*prevIdx], segs[0]);
      out.insert(out.end(), segs.begin(), segs.end());
      prevIdx = out.size() - 1;
    }
    // Progress is reported for every chunk, with empty text when the chunk added none.
    if (on) on(i + 1, total, added);
  }
  return out;
}

base::Result<std::vector<Segment>> TranscribePCM(const base::Context& ctx, std::span<const float> pcm,
                                                 const std::string& modelDir) {
  // Cancellation is checked before the engine is borrowed.
  if (auto e = ctx.Err()) return e;
  return transcribeOnceProgress(ctx, pcm, modelDir, nullptr);
}

base::Result<std::vector<Segment>> TranscribeProgress(const base::Context& ctx, const std::string& wavPath,
                                                      const std::string& modelDir, const OnChunk& on) {
  // An empty cache directory turns the cache off.
  return TranscribeCached(ctx, wavPath, modelDir, "", on);
}

base::Result<std::vector<Segment>> TranscribeCached(const base::Context& ctx, const std::string& wavPath,
                                                    const std::string& modelDir, const std::string& cacheDir,
                                                    const OnChunk& on, const EngineSource& engines) {
  if (auto e = ctx.Err()) return e;
  // The file is opened before the engine is borrowed, so an unreadable or wrong-rate file fails
  // without loading models.
  auto track = TRY(openWAV(wavPath));
  auto b = TRY(borrow(modelDir, engines));
  std::optional<ChunkCache> cache;
  if (!cacheDir.empty()) cache.emplace(cacheDir, TRY(ModelKey(modelDir)));
  return transcribeTrack(ctx, *b.engine, *b.vocab, track, 0, track.frames(), on, cache ? &*cache : nullptr);
}

base::Result<size_t> RecognizeWholeChunks(const base::Context& ctx, const WavReader& track,
                                          const std::string& modelDir, const std::string& cacheDir,
                                          const std::function<bool(size_t index)>& skip, const OnWhole& on) {
  auto ranges = chunkRanges(track.frames());
  // A shorter last chunk is left out, and a track shorter than one chunk yields no chunks at all.
  if (!ranges.empty() && ranges.back().size < maxChunkSamples) ranges.pop_back();
  std::vector<size_t> todo;
  for (size_t i = 0; i < ranges.size(); i++)
    if (!skip || !skip(i)) todo.push_back(i);
  // When every chunk is skipped, no engine is borrowed and no cache is opened.
  if (todo.empty()) return size_t(0);
  auto b = TRY(borrow(modelDir));
  ChunkCache cache(cacheDir, TRY(ModelKey(modelDir)));
  for (size_t i : todo) {
    if (auto e = ctx.Err()) return e;
    PCM pcm = TRY(track.Read(ranges[i].start, ranges[i].size));
    auto segs = TRY(cachedChunk(*b.engine, *b.vocab, &cache, i, ranges[i].start, pcm));
    // Segment times stay relative to the chunk's start; nothing is shifted here.
    if (on) on(i, segs);
  }
  return todo.size();
}

base::Result<std::vector<Segment>> TranscribeTurnsProgress(const base::Context& ctx, const std::string& wavPath,
                                                           const std::string& modelDir,
                                                           const std::vector<Turn>& turns, const OnChunk& on,
                                                           const EngineSource& engines) {
  if (auto e = ctx.Err()) return e;
  auto track = TRY(openWAV(wavPath));
  auto b = TRY(borrow(modelDir, engines));

  int n = 0;
  // All turns' chunks are counted up front so a single progress run spans every turn.
  for (const auto& t : turns) n += CountChunks(sliceBounds(track.frames(), t.Start, t.End).second);
  int done = 0;
  OnChunk perChunk;
  if (on && n > 0) {
    // The per-turn numbering from runChunksFrom is replaced by a running count over all turns.
    // done lives in this function, which outlives every call of perChunk.
    perChunk = [&](int, int, const std::string& text) { on(++done, n, text); };
  }
  std::vector<Segment> out;
  for (const auto& t : turns) {
    if (auto e = ctx.Err()) return e;
    auto [first, count] = sliceBounds(track.frames(), t.Start, t.End);
    // Each turn gets its own chunk run, so nothing is stitched across turns, and no cache is used.
    auto segs = TRY(transcribeTrack(ctx, *b.engine, *b.vocab, track, first, count, perChunk));
    // Times come back relative to the turn's first sample and are moved onto the track by the
    // turn's Start.
    if (t.Start.count() != 0) segs = shiftSegments(segs, t.Start);
    for (auto& s : segs) s.Speaker = t.Speaker;
    out.insert(out.end(), segs.begin(), segs.end());
  }
  return out;
}

}  // namespace asr

/*
 * Recognises a meeting's two tracks while they are recorded and shows what has been heard so far.
 * Each Pass adds newly whole chunks of each existing track to that track's chunk map and rewrites
 * the view. It then advances the remote track's diarization by a bounded number of windows.
 * liveRows folds each side's chunks through the whole-track chunk folding, and Finish recognises
 * the rest through the same cache folders to write a draft with the remote side as one voice.
 */
#include "transcript/live.h"

#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "asr/transcribe.h"
#include "asr/wav.h"
#include "asr/wav_reader.h"
#include "base/files.h"
#include "base/log.h"
#include "diarize/diarize.h"
#include "transcript/dialogue.h"
#include "transcript/stitch.h"

namespace transcript {

namespace {

// Chunks overlap by overlapSamples, and chunk i starts at sample i × chunkStep.
constexpr size_t chunkStep = asr::maxChunkSamples - asr::overlapSamples;

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The run of chunks from index 0, folded into the track's segments.
std::vector<asr::Segment> fold(const std::map<size_t, std::vector<asr::Segment>>& chunks) {
  // Only the unbroken run from chunk 0 is folded: with chunks 0, 1 and 3 cached, n is 2, and chunk
  // 3 waits until chunk 2 arrives.
  size_t n = 0;
  while (chunks.count(n)) n++;
  // No audio is read: each chunk gets empty samples at its offset, and each recogniser call
  // returns the cached segments of chunk cur, counting up from 0.
  auto at = [](size_t i) -> base::Result<asr::audioChunk> { return asr::audioChunk{{}, i * chunkStep}; };
  size_t cur = 0;
  auto rec = [&](std::span<const float>) -> base::Result<std::vector<asr::Segment>> { return chunks.at(cur++); };
  auto out = asr::runChunksFrom(base::Context::Background(), n, at, rec, nullptr);
  // A folding failure shows as no segments, not as an error.
  return out ? *out : std::vector<asr::Segment>{};
}

double secs(size_t frames) { return double(frames) / asr::sampleRate; }

}  // namespace

std::string chunkCacheDir(const std::string& folder, const std::string& wavPath) {
  std::string name = baseName(wavPath);
  // A trailing ".wav" is stripped only after at least one other character, so "me.wav" gives "me".
  if (name.size() > 4 && name.ends_with(".wav")) name.resize(name.size() - 4);
  return base::JoinPath({folder, liveDir, name});
}

std::vector<liveRow> liveRows(const std::map<size_t, std::vector<asr::Segment>>& me,
                              const std::map<size_t, std::vector<asr::Segment>>& them, size_t keep) {
  std::vector<liveRow> rows;
  for (const auto& [side, label] : {std::pair{&me, meLabel}, std::pair{&them, themAllLabel}}) {
    for (const auto& s : fold(*side))
      if (!s.Text.empty()) rows.push_back({s.Start, label, s.Text});
  }
  // The sort is stable, so on equal starts the local rows, added first, stay ahead of the remote
  // ones.
  std::stable_sort(rows.begin(), rows.end(), [](const liveRow& a, const liveRow& b) { return a.start < b.start; });
  // Keeps the last keep rows; keep 0 leaves none.
  if (rows.size() > keep) rows.erase(rows.begin(), rows.end() - ptrdiff_t(keep));
  return rows;
}

base::Result<int> Follower::Pass(const base::Context& ctx) {
  int taken = 0;
  for (auto& t : tracks_) {
    std::string wav = base::JoinPath({folder_, t.file});
    if (!exists(wav)) continue;
    auto reader = asr::WavReader::OpenSynced(wav);
    if (!reader) return reader.error();
    if (reader->rate() != asr::sampleRate) return base::Errorf("{}: {} Гц, нужен {}", t.file, reader->rate(), asr::sampleRate);
    t.frames = reader->frames();
    // Chunks already in the map are skipped, so each pass adds only new whole chunks. taken counts
    // every chunk kept, recognised or read from the cache.
    auto skip = [&](size_t i) { return t.chunks.count(i) > 0; };
    auto keep = [&](size_t i, const std::vector<asr::Segment>& segs) {
      t.chunks[i] = segs;
      taken++;
    };
    TRY(asr::RecognizeWholeChunks(ctx, *reader, modelDir_, chunkCacheDir(folder_, wav), skip, keep));
    // The view follows every chunk: a long catch-up still shows progress.
    TRY(writeView());
    // Diarization runs on the remote track only, after its chunks and the view.
    if (&t == &tracks_[1]) diarizeWindows(ctx, *reader);
  }
  return taken;
}

void Follower::diarizeWindows(const base::Context& ctx, const asr::WavReader& reader) {
  // Setup is tried once. If it fails, diar_ stays empty and every later call returns at the next
  // check.
  if (!diarTried_) {
    diarTried_ = true;
    auto dir = diarize::ResolveDir();
    auto models = dir ? diarize::WindowModels::Open(*dir) : base::Result<std::unique_ptr<diarize::WindowModels>>(dir.error());
    auto key = dir ? diarize::ModelsKey(*dir) : base::Result<std::string>(dir.error());
    if (!models || !key) {
      base::Logf("разметка голосов по ходу выключена: {}", models ? key.error() : models.error());
      return;
    }
    diar_ = std::move(*models);
    diarCache_.emplace(folder_, diarCacheDir, *key);
  }
  if (!diar_) return;
  const auto settled = diarize::SettledWindows(reader.frames(), diar_->geometry());
  // diarNext_ carries over between passes. One call handles at most diarWindowsPerPass windows and
  // stops early on a cancelled context.
  for (int n = 0; n < diarWindowsPerPass && size_t(diarNext_) < settled.size() && !ctx.Err(); n++) {
    const diarize::WindowSpan& w = settled[size_t(diarNext_)];
    auto pcm = reader.Read(w.start, w.count);
    if (!pcm) {
      base::Logf("разметка голосов по ходу: {}", pcm.error());
      // Returns without advancing, so the same window is tried again on the next pass.
      return;
    }
    if (!diarCache_->Find(w, *pcm, true)) {
      auto r = diar_->Compute(w, *pcm, true);
      if (!r) {
        base::Logf("разметка голосов по ходу: {}", r.error());
        // A compute failure turns diarization off for the rest of this follower's life.
        diar_.reset();
        return;
      }
      // A failed store is only logged; the window still counts as diarized.
      if (base::Error e = diarCache_->Store(w, *pcm, true, *r)) base::Logf("разметка голосов по ходу: {}", e);
    }
    diarNext_++;
  }
}

base::Error Follower::writeView() const {
  double heard = 0, done = -1;
  for (const auto& t : tracks_) {
    if (!exists(base::JoinPath({folder_, t.file}))) continue;
    heard = std::max(heard, secs(t.frames));
    size_t n = 0;
    while (t.chunks.count(n)) n++;
    // n chunks cover (n−1) × chunkStep + maxChunkSamples samples. done takes the smallest value
    // over existing tracks, so it is how far every track has been recognised.
    double upTo = n == 0 ? 0 : secs((n - 1) * chunkStep + asr::maxChunkSamples);
    done = done < 0 ? upTo : std::min(done, upTo);
  }
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& r : liveRows(tracks_[0].chunks, tracks_[1].chunks, liveViewRows)) {
    rows.push_back({{"start", asr::seconds(r.start)}, {"who", r.who}, {"text", r.text}});
  }
  // done stays -1 when no track file exists and is shown as 0.
  nlohmann::json view = {{"heard", heard}, {"done", std::max(done, 0.0)}, {"rows", rows}};
  std::string dir = base::JoinPath({folder_, liveDir});
  TRY(base::MkdirAll(dir, 0755));
  return base::ReplaceFile(base::JoinPath({folder_, liveViewFile}),
                           view.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

base::Error Follower::Finish(const base::Context& ctx) {
  std::vector<asr::Segment> sides[2];
  bool any = false;
  for (int i = 0; i < 2; i++) {
    std::string wav = base::JoinPath({folder_, tracks_[i].file});
    if (!exists(wav)) continue;
    any = true;
    // Uses the cache folders that the passes filled, so only chunks not cached yet are recognised
    // here.
    sides[i] = TRY(asr::TranscribeCached(ctx, wav, modelDir_, chunkCacheDir(folder_, wav), nullptr));
    // Speakers are cleared so that the draft shows the remote side as one voice.
    for (auto& s : sides[i]) s.Speaker.reset();
  }
  if (!any) return {};
  std::vector<replica> rows = mergeSides(folder_, sides[1], sides[0]);
  // Checked after the merge, so a cancelled finish writes nothing.
  if (auto e = ctx.Err()) return e;
  // The final transcript, once there, is never replaced by a draft.
  if (exists(base::JoinPath({folder_, dialogueFile}))) return {};
  return writeRenderings(folder_, rows, {}, draftNotice);
}

}  // namespace transcript

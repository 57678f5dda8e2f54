#include "transcript/process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "asr/engine_cache.h"
#include "asr/transcribe.h"
#include "asr/wav.h"
#include "asr/wav_reader.h"
#include "base/files.h"
#include "journal/manifest.h"
#include "transcript/corrections.h"
#include "transcript/dialogue.h"
#include "transcript/live.h"
#include "transcript/stitch.h"

namespace transcript {

const base::Error ErrNoWAV = base::Error::Sentinel("нет ни them.wav, ни me.wav");

namespace {

std::mutex modelDirMu;
std::string modelDirOverride;

const char stageDiarize[] = "разметка голосов";
const char stageThem[] = "система";
const char stageMe[] = "микрофон";
const char stageMerge[] = "склейка";

// A track file of the folder: anything but a folder, and never a link,
// which could lead anywhere.
bool fileExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode);
}

// Replaces out/<name> of the folder. `out` is made and opened without
// following a link: a link planted in its place leads nowhere.
base::Error writeJSON(const std::string& folder, const std::string& name, const base::Result<std::string>& body) {
  if (!body) return body.error();
  auto out = base::MakeDirBelow(folder, "out", 0755);
  if (!out) return base::Errorf("out/: {}", out.error());
  return base::ReplaceFileAt(out->get(), base::JoinPath({folder, "out"}), name, *body);
}

// Removes out/corrections.json; none there is no failure.
base::Error dropCorrections(const std::string& folder) {
  auto out = base::MakeDirBelow(folder, "out", 0755);
  if (!out) return out.error();
  if (::unlinkat(out->get(), "corrections.json", 0) != 0 && errno != ENOENT)
    return base::PathError("remove", base::JoinPath({folder, correctionsFile}), errno);
  return {};
}

base::Error writeDiarJSON(const std::string& folder, const std::vector<diarize::Turn>& turns) {
  return writeJSON(folder, "them.diar.json", encodeTurns(turns));
}

// The number of chunks whole-track recognition of wav takes; at least 1.
// Only the header is read.
int wavChunkCount(const std::string& wav) {
  auto track = asr::WavReader::Open(wav);
  if (!track) return 1;
  int n = asr::CountChunks(track->frames());
  return n > 0 ? n : 1;
}

// The whole track, decoded a block at a time so that its bytes are never
// held beside its samples.
base::Result<asr::WavData> readWhole(const std::string& wav) {
  auto reader = TRY(asr::WavReader::Open(wav));
  return asr::WavData{TRY(reader.ReadAll()), reader.rate()};
}

using Segments = std::vector<asr::Segment>;

// One Process call: the engine's collaborators and the call's arguments.
class run {
 public:
  run(const Engine& e, const base::Context& ctx, std::string folder, std::string modelDir, int speakers)
      : e_(e),
        ctx_(ctx),
        folder_(std::move(folder)),
        modelDir_(std::move(modelDir)),
        speakers_(speakers),
        engines_(e.LoadEngine ? e.LoadEngine : asr::engineCache::Loader(asr::loadEngine)) {}

  base::Error process() {
    if (base::Error err = ctx_.Err()) return err;
    std::string themWav = path("them.wav"), meWav = path("me.wav");
    bool haveThem = fileExists(themWav), haveMe = fileExists(meWav);
    if (!haveThem && !haveMe) return ErrNoWAV;
    Segments them, me;
    if (haveThem) them = TRY(recognizeThem(themWav));
    if (haveMe) me = TRY(recognizeMe(meWav));
    progress(stageMerge, doneCells, "");
    // The renderings are made from the dialogue as read back, so that they
    // are exactly what any later rendering of the file gives.
    std::string dialogue = TRY(encodeDialogue(mergeSides(folder_, them, me)));
    std::vector<replica> rows = TRY(parseDialogue(dialogue));
    // A cancellation that came during the merge still keeps the transcript
    // of this run from replacing the previous one.
    if (base::Error err = ctx_.Err()) return err;
    TRY(writeJSON(folder_, "dialogue.json", dialogue));
    // The user's fixes were made to the rows this run replaced.
    if (base::Error err = dropCorrections(folder_)) log(fmt::format("{}: {}", correctionsFile, err));
    return writeRenderings(folder_, rows, journal::ReadSpeakerNames(folder_));
  }

 private:
  std::string path(const char* name) const { return base::JoinPath({folder_, name}); }

  void progress(const std::string& stage, int cells, const std::string& line) const {
    if (e_.OnProgress) e_.OnProgress(stage, std::clamp(cells, 0, doneCells), line);
  }
  void log(const std::string& message) const {
    if (e_.Log) e_.Log(message);
  }

  base::Result<Segments> recognizeThem(const std::string& wav) {
    progress(stageDiarize, 1, "");
    auto turns = TRY(diarizeWAV(wav));
    Segments segs;
    if (!turns.empty()) {
      TRY(writeDiarJSON(folder_, turns));
      segs = TRY(recognizeTurns(wav, turns));
    } else {
      segs = TRY(recognizeWAV(wav, stageThem, 3, 16));
    }
    TRY(writeJSON(folder_, "them.json", encodeSegments(segs)));
    return segs;
  }

  base::Result<Segments> recognizeMe(const std::string& wav) {
    Segments segs = TRY(recognizeWAV(wav, stageMe, 16, 19));
    for (auto& s : segs) s.Speaker.reset();
    TRY(writeJSON(folder_, "me.json", encodeSegments(segs)));
    return segs;
  }

  base::Result<Segments> recognizeWAV(const std::string& wav, const char* stage, int lo, int hi) {
    keepLine line;
    progress(stage, lo, line.line());
    if (!e_.Recognize) {
      // Chunks recognised while the meeting was recorded are taken as they
      // are: the same chunks folded by the same code give the same result.
      return asr::TranscribeCached(
          ctx_, wav, modelDir_, chunkCacheDir(folder_, wav),
          [&](int done, int total, const std::string& text) {
            progress(stage, crawlCells(lo, hi, done, total), line.push(text));
          },
          engines_.source());
    }
    Segments segs = TRY(e_.Recognize(ctx_, wav, modelDir_));
    int n = wavChunkCount(wav);
    progress(stage, crawlCells(lo, hi, n, n), line.push(lastSegText(segs)));
    return segs;
  }

  base::Result<Segments> recognizeTurns(const std::string& wav, const std::vector<diarize::Turn>& turns) {
    keepLine line;
    progress(stageThem, 3, line.line());
    if (!e_.RecognizePCM) {
      return asr::TranscribeTurnsProgress(
          ctx_, wav, modelDir_, toASRTurns(turns),
          [&](int done, int total, const std::string& text) {
            progress(stageThem, crawlCells(3, 16, done, total), line.push(text));
          },
          engines_.source());
    }
    // Each piece is read from the file when its turn comes.
    auto track = TRY(asr::WavReader::Open(wav));
    const int sr = track.rate();
    std::vector<std::vector<size_t>> pieces;
    int total = 0;
    for (const auto& t : turns) {
      pieces.push_back(splitSizes(cutBounds(track.frames(), sr, t).second, sr));
      total += int(pieces.back().size());
    }
    Segments out;
    int done = 0;
    for (size_t i = 0; i < turns.size(); ++i) {
      size_t first = cutBounds(track.frames(), sr, turns[i]).first;
      size_t before = 0;
      for (size_t size : pieces[i]) {
        if (base::Error err = ctx_.Err()) return err;
        asr::PCM piece = TRY(track.Read(first + before, size));
        Segments segs = TRY(e_.RecognizePCM(ctx_, piece, modelDir_));
        stampTurn(segs, turns[i], before, sr);
        before += size;
        out.insert(out.end(), segs.begin(), segs.end());
        ++done;
        progress(stageThem, crawlCells(3, 16, done, total), line.push(lastSegText(segs)));
      }
    }
    return out;
  }

  base::Result<std::vector<diarize::Turn>> diarizeWAV(const std::string& wav) {
    bool byDefault = !e_.Diarize && !e_.DiarizeProgress;
    if (byDefault) {
      if (e_.Recognize) {
        log("разметка голосов пропущена: диаризатор не задан при подменном распознавании, файл " + wav);
        return std::vector<diarize::Turn>{};
      }
      if (base::Error err = diarize::CheckModels()) {
        log("разметка голосов пропущена: " + err.message() + ", файл " + wav);
        return std::vector<diarize::Turn>{};
      }
    }
    // The diarizer needs the whole track; this is the one decoded copy of it
    // in the job, and it is gone before recognition starts.
    auto track = TRY(readWhole(wav));
    base::Result<std::vector<diarize::Turn>> turns = std::vector<diarize::Turn>{};
    if (e_.Diarize) {
      turns = e_.Diarize(track.samples, track.rate, speakers_);
    } else {
      auto report = [this](const std::string& stage, int cells) { progress(stage, cells, ""); };
      turns = runDiarizeWithTicker(stageTick, report, [&](diarize::ProgressFunc onProgress) {
        if (e_.DiarizeProgress) return e_.DiarizeProgress(track.samples, track.rate, speakers_, onProgress);
        // The windows the meeting helper did while recording are taken
        // from its cache; the result is the same either way.
        return diarize::RunCached(ctx_, track.samples, track.rate, speakers_, onProgress, folder_, diarCacheDir);
      });
    }
    if (!turns) return turns.error();
    if (turns->empty()) {
      base::Error libErr = byDefault ? diarize::CheckLib() : base::Error();
      if (libErr) log("разметка голосов пропущена: " + libErr.message() + ", файл " + wav);
      else log("разметка голосов вернула ноль говорящих, файл " + wav);
    }
    if (base::Error err = ctx_.Err()) return err;
    return diarize::Renumber(diarize::MergeMinor(*turns));
  }

  const Engine& e_;
  base::Context ctx_;
  std::string folder_;
  std::string modelDir_;
  int speakers_;
  // The run's own recognition engine, loaded on this thread by its first
  // recognition and unloaded when the run ends: dictation keeps the shared
  // one to itself.
  asr::jobEngines engines_;
};

}  // namespace

base::Error Engine::Process(const base::Context& ctx, const std::string& folder, const std::string& modelDir,
                            int speakers) const {
  return run(*this, ctx, folder, modelDir, speakers).process();
}

void SetModelDir(std::string dir) {
  std::lock_guard lock(modelDirMu);
  modelDirOverride = std::move(dir);
}

base::Result<std::string> ModelDir() {
  std::lock_guard lock(modelDirMu);
  if (modelDirOverride.empty()) return base::Error::New("каталог моделей GigaAM не задан");
  return modelDirOverride;
}

int crawlCells(int lo, int hi, int done, int total) {
  if (total <= 0) return lo;
  int64_t d = std::min<int64_t>(std::max(done, 0), total);
  int64_t v = lo + d * (hi - lo) / total;
  return int(std::clamp<int64_t>(v, std::min(lo, hi), std::max(lo, hi)));
}

int clampPct(int done, int total) {
  if (total <= 0) return 0;
  return int(std::clamp<int64_t>(int64_t(done) * 100 / total, 0, 100));
}

const std::string& keepLine::push(const std::string& text) {
  if (text.empty()) return line_;
  texts_.push_back(text);
  if (texts_.size() > 3) texts_.erase(texts_.begin());
  line_.clear();
  for (const auto& t : texts_) {
    if (!line_.empty()) line_ += ' ';
    line_ += t;
  }
  return line_;
}

std::string lastSegText(const std::vector<asr::Segment>& segs) {
  for (auto it = segs.rbegin(); it != segs.rend(); ++it)
    if (!it->Text.empty()) return it->Text;
  return "";
}

base::Result<std::vector<diarize::Turn>> runDiarizeWithTicker(std::chrono::steady_clock::duration tick,
                                                              const StageReport& report, const DiarizeRun& run) {
  // The stop flag is raised under the lock that a tick report holds, so once
  // it is raised no tick report is under way or can start.
  struct Stop {
    std::mutex mu;
    bool raised = false;
    base::Context signal = base::Context::Background().WithCancel();
    void raise() {
      std::lock_guard lock(mu);
      raised = true;
      signal.Cancel();
    }
  } stop;
  auto stageTicker = [&] {
    auto next = std::chrono::steady_clock::now() + tick;
    for (int n = 0;; ++n) {
      if (stop.signal.Wait(next)) return;
      {
        std::lock_guard lock(stop.mu);
        if (stop.raised) return;
        report(fmt::format("{}, {} с", stageDiarize, 2 * n + 2), 1);
      }
      // A late wake-up skips the ticks it missed rather than bunching them.
      next += tick;
      if (auto now = std::chrono::steady_clock::now(); next <= now) next = now + tick;
    }
  };
  struct Joiner {
    Stop& stop;
    std::thread t;
    ~Joiner() {
      stop.raise();
      if (t.joinable()) t.join();
    }
  } ticker{stop, std::thread(stageTicker)};
  return run([&](int done, int total) {
    stop.raise();
    report(fmt::format("{}, {}%", stageDiarize, clampPct(done, total)), crawlCells(1, 3, done, total));
  });
}

}  // namespace transcript

#include "app/dictation.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/shell.h"
#include "asr/engine_cache.h"
#include "asr/transcribe.h"
#include "base/files.h"
#include "base/log.h"
#include "diarize/diarize.h"
#include "dictation/gnome/insert.h"
#include "dictation/insert.h"
#include "dictation/sound.h"
#include "dictation/tap.h"
#include "dictation/wayland/desktop.h"
#include "dictation/x11/desktop.h"
#include "platform/clipboard.h"
#include "platform/clipself.h"
#include "platform/dbus/mutter.h"
#include "platform/wayland/connection.h"
#include "record/dictation.h"
#include "transcript/process.h"
#include "vad/vad.h"

namespace app {

dictation::pcmResult recordMic(const base::Context& ctx, const std::string& micOverride) {
  record::MicRecording r = record::RecordMicPCM(ctx, micOverride);
  return {std::move(r.samples), std::move(r.err)};
}

dictation::Transcriber newTranscriber(std::string modelDir) {
  return [modelDir = std::move(modelDir)](const base::Context& ctx,
                                          std::span<const float> pcm) -> base::Result<std::string> {
    auto segs = asr::TranscribePCM(ctx, pcm, modelDir);
    if (!segs) return segs.error();
    std::string text;
    for (size_t i = 0; i < segs->size(); ++i) {
      if (i > 0) text += ' ';
      text += (*segs)[i].Text;
    }
    return text;
  };
}

namespace {

// Opening the detector loads the toolkit and its model, which takes long
// enough on a busy machine to lose the first words said after the start
// cue. So a detector is kept ready between runs: the start-up probe's first,
// then each run's, which the next run resets and reuses. A run that finds
// none (two overlapping, or the first after a failure) opens its own.
class detectorPool {
 public:
  detectorPool(std::string dir, std::string modelPath, std::chrono::nanoseconds silence)
      : dir_(std::move(dir)), modelPath_(std::move(modelPath)), silence_(silence) {}

  base::Result<vad::Detector> Take() {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (idle_) {
        vad::Detector d = std::move(*idle_);
        idle_.reset();
        return d;
      }
    }
    return vad::Open(dir_, modelPath_, silence_);
  }

  void Give(vad::Detector d) {
    std::unique_lock<std::mutex> l(mu_);
    if (!idle_) {
      idle_ = std::move(d);
      return;
    }
    l.unlock();
    d.Close();
  }

 private:
  const std::string dir_, modelPath_;
  const std::chrono::nanoseconds silence_;
  std::mutex mu_;
  std::optional<vad::Detector> idle_;  // guarded by mu_
};

const char* chordName(config::PasteChord chord) {
  return chord == config::PasteChord::kCtrlShiftV ? "Ctrl+Shift+V" : "Ctrl+V";
}

// One log line per recognition with the time it took, so that key-up →
// pasted can be split from outside the program (RECH_DICTATION_TIMES).
dictation::Transcriber timed(dictation::Transcriber inner) {
  return [inner = std::move(inner)](const base::Context& ctx, std::span<const float> pcm) {
    const auto t0 = std::chrono::steady_clock::now();
    auto text = inner(ctx, pcm);
    base::Logf("диктовка: распознавание {:.1f} мс",
               std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    return text;
  };
}

}  // namespace

InsertPath sessionInsertPath() {
  static const InsertPath path = [] {
    if (!platform::wayland::SessionIsWayland()) {
      const char* display = std::getenv("DISPLAY");
      return display && *display ? InsertPath::kX11 : InsertPath::kNone;
    }
    if (platform::wayland::SessionOffers().dataControl) return InsertPath::kWlroots;
    if (platform::mutter::RemoteDesktopOffered()) return InsertPath::kGnome;
    return InsertPath::kNone;
  }();
  return path;
}

const char* insertPathName(InsertPath path) {
  switch (path) {
    case InsertPath::kX11:
      return "x11";
    case InsertPath::kWlroots:
      return "wlroots";
    case InsertPath::kGnome:
      return "gnome";
    case InsertPath::kNone:
      break;
  }
  return "none";
}

std::shared_ptr<dictation::Desktop> sessionDesktop(const config::Config& cfg) {
  const config::PasteChord chord = cfg.DictationPasteChord;
  if (!platform::wayland::SessionIsWayland()) return dictation::x11::SystemDesktop(chord);
  const platform::wayland::Offers& offers = platform::wayland::SessionOffers();
  const bool paste = offers.dataControl && offers.virtualKeyboard;
  if (paste) {
    base::Logf("диктовка: сеанс Wayland — окно в фокусе не проверить: текст вставляется сочетанием {} "
               "в то окно, что в фокусе",
               chordName(chord));
  } else if (offers.dataControl) {
    // The clipboard works; only the chord cannot be sent.
    base::Logf("диктовка: композитор Wayland не даёт virtual-keyboard — текст остаётся только в буфере обмена, "
               "вставьте его сами");
  }
  return dictation::wayland::NewDesktop("", chord, paste);
}

dictation::ChunkRecorder newAutoDictationChunkRecorder(const config::Config& cfg) {
  std::string modelPath;
  base::Error vadErr;
  std::shared_ptr<detectorPool> pool;
  if (auto dir = diarize::ResolveDir(); !dir) {
    modelPath = std::string(vad::modelFile) + " (каталог не резолвится — см. причину выше)";
    vadErr = dir.error();
  } else {
    modelPath = base::JoinPath({*dir, vad::modelFile});
    pool = std::make_shared<detectorPool>(*dir, modelPath, cfg.DictationChunkSilence);
    // The probe: can the detector be opened at all? Kept for the first run.
    if (auto probe = pool->Take()) {
      pool->Give(std::move(*probe));
    } else {
      vadErr = probe.error();
    }
  }
  dictation::ChunkRecorder real = [pool](const base::Context& ctx, const std::string& mic,
                                         dictation::Duration maxChunk, const dictation::OnChunk& onChunk,
                                         const dictation::OnSpeaking& onSpeaking) {
    auto det = pool->Take();
    if (!det) return dictation::pcmResult{{}, base::Errorf("автодиктант: Silero VAD не открылся: {}", det.error())};
    // The capture resets the detector before it feeds it.
    record::MicRecording r = record::RecordMicPCMChunked(ctx, mic, maxChunk, *det, onChunk, onSpeaking);
    pool->Give(std::move(*det));
    return dictation::pcmResult{std::move(r.samples), std::move(r.err)};
  };
  return dictation::NewChunkRecorder(vadErr, modelPath, std::move(real), recordMic);
}

namespace {

// Captures under way; the panel icon shows dictation listening meanwhile.
std::atomic<int> listening{0};

struct Listening {
  Listening() { listening.fetch_add(1); }
  ~Listening() { listening.fetch_sub(1); }
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;
};

}  // namespace

bool dictationListening() { return listening.load() > 0; }

namespace {

// Neither the compositor's protocols nor mutter's session: nothing can put
// the text anywhere but the page's journal of dictations.
const base::Error ErrNoInsertPath = base::Error::Sentinel(
    "в этом сеансе Wayland нет ни протоколов wlroots, ни RemoteDesktop GNOME — текст сохранён в журнале "
    "диктовок на странице");
const base::Error ErrNoDesktop =
    base::Error::Sentinel("нет графического сеанса — текст сохранён в журнале диктовок на странице");

std::mutex dictatedMu;
std::deque<handler::DictatedText> dictated;  // guarded by dictatedMu, the latest first
constexpr size_t kDictatedKept = 20;

void noteDictated(std::string_view text, dictation::InsertResult result) {
  if (text.empty()) return;
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::lock_guard l(dictatedMu);
  dictated.push_front({std::string(text),
                       result == dictation::InsertPasted       ? "pasted"
                       : result == dictation::InsertBufferOnly ? "clipboard"
                                                               : "kept",
                       ms});
  if (dictated.size() > kDictatedKept) dictated.pop_back();
}

// The session's way of putting text in, as the service calls it.
struct SessionInserter {
  std::function<dictation::Inserted(dictation::Focus, int, std::string_view)> insert;
  std::function<base::Result<dictation::Focus>()> focus;
  std::function<base::Error(std::string_view)> writeBuffer;
};

SessionInserter sessionInserter(const config::Config& cfg, const std::shared_ptr<dictation::KeyFeed>& feed) {
  const InsertPath path = sessionInsertPath();
  const char* chord = chordName(cfg.DictationPasteChord);
  if (path == InsertPath::kGnome) {
    base::Logf("диктовка: сеанс GNOME — текст вставляется через RemoteDesktop mutter сочетанием {} в то окно, что "
               "в фокусе; буфер обмена после вставки возвращается. Пока текст вставляется, GNOME показывает значок "
               "демонстрации экрана",
               chord);
    auto ins = std::make_shared<dictation::gnome::Inserter>(
        cfg.DictationPasteChord, [feed] { return feed->LastPress(); }, &platform::clipself::Default());
    return {[ins](dictation::Focus, int, std::string_view text) { return ins->Insert(text); },
            [ins]() -> base::Result<dictation::Focus> { return ins->CaptureFocus(); },
            [ins](std::string_view text) { return ins->WriteClipboard(text); }};
  }
  if (path == InsertPath::kNone) {
    const bool wayland = platform::wayland::SessionIsWayland();
    base::Logf("диктовка: {} — вставлять текст некуда, распознанный текст сохраняется в журнале диктовок на странице "
               "(настройки → диктант)",
               !wayland                                ? "нет графического сеанса (ни WAYLAND_DISPLAY, ни DISPLAY)"
               : platform::wayland::SessionOffers().err ? "композитор Wayland недоступен"
                                                       : "композитор Wayland не даёт ни data-control, ни "
                                                         "virtual-keyboard, RemoteDesktop GNOME на шине нет");
    const base::Error why = wayland ? ErrNoInsertPath : ErrNoDesktop;
    return {[why](dictation::Focus, int, std::string_view text) -> dictation::Inserted {
              if (text.empty()) return {dictation::InsertFailed, dictation::ErrEmptyText};
              return {dictation::InsertFailed, why};
            },
            []() -> base::Result<dictation::Focus> { return dictation::wayland::kFocusedWindow; },
            [why](std::string_view) { return why; }};
  }
  if (path == InsertPath::kX11) {
    base::Logf("диктовка: сеанс X11 — текст вставляется сочетанием {}, если окно, где начали диктовать, ещё в фокусе",
               chord);
  }
  // The clipboard and the journal of own writes are the attachment
  // grabber's too: dictated text is never saved as a meeting attachment.
  auto ins = std::make_shared<dictation::Insertion>(platform::SystemClipboard(), sessionDesktop(cfg),
                                                    &platform::clipself::Default());
  return {[ins](dictation::Focus f, int key, std::string_view text) { return ins->Insert(f, key, text); },
          [ins] { return ins->CaptureFocus(); }, [ins](std::string_view text) { return ins->WriteClipboard(text); }};
}

}  // namespace

std::vector<handler::DictatedText> recentDictations() {
  std::lock_guard l(dictatedMu);
  return {dictated.begin(), dictated.end()};
}

std::shared_ptr<dictation::KeyFeed> startDictation(const config::Config& cfg,
                                                   std::function<std::string()> micChoice) {
  // Shared with the two background tasks, which live as long as the
  // process.
  auto parser = std::make_shared<dictation::Parser>(
      dictation::NewParser(cfg.DictationHoldThreshold, cfg.DictationClickWindow));
  auto cmds = std::make_shared<dictation::CommandQueue>(dictation::kCommandQueueSize);
  auto resets = std::make_shared<dictation::ResetQueue>(dictation::kResetQueueSize);

  auto modelDir = transcript::ModelDir();
  if (!modelDir) {
    base::Logf("диктовка: {}", modelDir.error());
    return nullptr;
  }
  // Loading the networks takes seconds; the first dictation should not.
  std::thread([dir = *modelDir] {
    if (base::Error err = asr::WarmEngine(dir)) base::Logf("диктовка: прогрев ASR не удался: {}", err);
  }).detach();

  auto svc = std::make_shared<dictation::Service>();
  auto feed = std::make_shared<dictation::KeyFeed>();
  if (sessionInsertPath() == InsertPath::kGnome) {
    // GNOME runs a shortcut's command on the press only; a hold ends at the
    // user's next input, which mutter's idle monitor reports. Auto-repeat
    // is no input to it.
    auto watch = std::make_shared<platform::mutter::ActiveWatch>([feed] { (void)feed->Deliver(dictation::KeyEdge::up); });
    feed->SetReleaseWatch([watch] { return watch->Arm(); });
  }
  const SessionInserter ins = sessionInserter(cfg, feed);
  // The service hands on RECH_MIC; without it, the page's choice of the
  // moment.
  auto mic = [micChoice](const std::string& fixed) { return fixed.empty() && micChoice ? micChoice() : fixed; };
  svc->Recorder = [mic](const base::Context& ctx, const std::string& fixed) {
    Listening on;
    return recordMic(ctx, mic(fixed));
  };
  svc->Transcriber = newTranscriber(*modelDir);
  if (const char* v = std::getenv("RECH_DICTATION_TIMES"); v && *v) svc->Transcriber = timed(std::move(svc->Transcriber));
  svc->Insert = [insert = ins.insert](dictation::Focus f, int key, std::string_view text) {
    dictation::Inserted r = insert(f, key, text);
    noteDictated(text, r.Result);
    return r;
  };
  svc->Sound = dictation::NewSounder(dictation::SoundPathsFrom(cfg));
  svc->FocusCapturer = ins.focus;
  svc->ChunkRecorder = [mic, chunks = newAutoDictationChunkRecorder(cfg)](
                          const base::Context& ctx, const std::string& fixed, dictation::Duration maxChunk,
                          const dictation::OnChunk& onChunk, const dictation::OnSpeaking& onSpeaking) {
    Listening on;
    return chunks(ctx, mic(fixed), maxChunk, onChunk, onSpeaking);
  };
  svc->WriteBuffer = ins.writeBuffer;
  svc->GestureKeycode = cfg.DictationKeycode;
  svc->ResetParser = resets.get();
  svc->MicOverride = cfg.MicOverride;
  svc->MaxDuration = cfg.DictationMaxDuration;
  svc->MetronomeInterval = cfg.DictationMetronomeInterval;

  const base::Context ctx = base::Context::Background().WithCancel();
  dictationCancel = [ctx] { ctx.Cancel(); };
  std::thread([svc, ctx, cmds, resets] { svc->Run(ctx, *cmds); }).detach();
  std::thread([ctx, parser, cmds, resets, feed, key = cfg.DictationKeycode, window = cfg.DictationClickWindow] {
    if (base::Error err = dictation::Watch(ctx, key, parser.get(), window, *cmds, *resets, feed.get())) {
      base::Logf("диктовка: граб клавиши остановлен: {}", err);
    }
    // No command can come any more: the service drops what it records and
    // finishes what it queued, and rechevik-key learns that dictation is off.
    feed->Close();
    cmds->Close();
  }).detach();
  return feed;
}

}  // namespace app

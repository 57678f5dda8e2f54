#include "dictation/service.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/queue.h"
#include "dictation/metronome.h"

namespace dictation {

namespace {

// Background tasks that may outlive a wait for them: each holds the shared
// count, so a task still running when Run gave up waiting finds it intact.
class taskGroup {
 public:
  void Go(std::function<void()> f) {
    {
      std::lock_guard<std::mutex> l(s_->mu);
      ++s_->running;
    }
    std::thread([s = s_, f = std::move(f)] {
      f();
      std::lock_guard<std::mutex> l(s->mu);
      if (--s->running == 0) s->cv.notify_all();
    }).detach();
  }
  // True when every task had ended by `until`.
  bool WaitAll(TimePoint until) {
    std::unique_lock<std::mutex> l(s_->mu);
    return s_->cv.wait_until(l, until, [&] { return s_->running == 0; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

using resultQueue = base::Queue<pcmResult>;
using autoQueue = base::Queue<std::function<void()>>;

// One running push-to-talk or plain hands-free capture.
struct activeDictation {
  base::Context ctx = base::Context::Background();  // the capture's token; cancelling it ends the capture
  std::shared_ptr<resultQueue> done;
  Focus focus = 0;
  bool continuous = false;
};

struct finalizeJob {
  pcmResult res;
  Focus focus = 0;
  bool continuous = false;
};

// One running auto-dictation.
struct autoDictation {
  base::Context ctx = base::Context::Background();
  std::shared_ptr<resultQueue> done;
  std::shared_ptr<autoSession> sess;
  // Once set, nothing more is inserted for this run.
  std::shared_ptr<std::atomic<bool>> abandoned;
};

bool spaceLike(char32_t r) { return r == ' ' || r == '\n' || r == '\t' || r == '\r'; }

// The last code point of non-empty UTF-8 text.
char32_t lastRuneOf(std::string_view s) {
  size_t i = s.size();
  while (i > 0 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) --i;
  if (i == 0) return 0;
  --i;
  const auto b0 = static_cast<unsigned char>(s[i]);
  int extra = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : b0 >= 0xC0 ? 1 : 0;
  char32_t r = extra == 0 ? b0 : extra == 1 ? (b0 & 0x1F) : extra == 2 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int k = 1; k <= extra && i + k < s.size(); ++k) r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return r;
}

std::string seconds(Duration d) {
  return fmt::format("{:g} с", std::chrono::duration<double>(d).count());
}

}  // namespace

size_t runeCount(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// ---- The service's pieces -------------------------------------------------

void Service::play(SoundKind kind) const {
  if (Sound) Sound(kind);
}

void Service::playOutcome(SoundKind kind, bool continuous) const {
  play(kind);
  if (continuous) play(SoundKind::SoundContinuousEnd);
}

void Service::requestParserReset() const {
  if (!ResetParser) return;
  ResetSignal s;
  // A signal already waiting does the same job.
  (void)ResetParser->TryPut(s);
}

Focus Service::focusNow() const {
  if (!FocusCapturer) return 0;
  auto f = FocusCapturer();
  return f ? *f : 0;
}

void Service::finalize(const pcmResult& res, Focus focus, bool continuous) const {
  if (res.err) {
    if (res.pcm.empty()) {
      base::Logf("диктовка: запись не удалась: {}", res.err);
      return discard(continuous);
    }
    // What was recorded before the microphone failed is still the user's
    // speech; the outcome line comes after its recognition.
    base::Logf("диктовка: микрофон отказал по ходу записи ({}) — распознаю записанное", res.err);
  }
  if (res.pcm.empty()) {
    base::Log("диктовка: запись пустая (0 сэмплов)");
    return discard(continuous);
  }
  auto text = Transcriber(base::Context::Background(), res.pcm);
  if (!text) {
    base::Logf("диктовка: распознавание не удалось: {}", text.error());
    return discard(continuous);
  }
  if (text->empty()) {
    base::Log("диктовка: распознавание вернуло пустой текст");
    return discard(continuous);
  }
  Inserted ins = Insert(focus, GestureKeycode, *text);
  if (ins.Err) {
    base::Logf("диктовка: вставка не удалась (текст длиной {} симв.): {}", runeCount(*text), ins.Err);
    return discard(continuous);
  }
  switch (ins.Result) {
    case InsertPasted:
      base::Logf("диктовка: текст вставлен ({} симв.)", runeCount(*text));
      return playOutcome(SoundKind::SoundReady, continuous);
    case InsertBufferOnly:
      base::Logf("диктовка: текст оставлен в буфере обмена ({} симв.) — вставьте его сами", runeCount(*text));
      return playOutcome(SoundKind::SoundBufferOnly, continuous);
    default:
      base::Logf("диктовка: вставка не удалась (текст длиной {} симв.), InsertFailed без ошибки", runeCount(*text));
      return discard(continuous);
  }
}

void Service::insertPhrase(autoSession& sess, const std::string& text, std::string_view what) const {
  const bool space = !sess.text.empty() && !spaceLike(sess.lastRune);
  const std::string combined = space ? " " + text : text;
  // Each phrase goes to whatever window is in front when it is ready.
  Inserted ins = Insert(focusNow(), GestureKeycode, combined);
  if (ins.Err) {
    base::Logf("автодиктант: вставка {} не удалась (текст длиной {} симв.): {}", what, runeCount(combined), ins.Err);
  } else if (ins.Result == InsertFailed) {
    base::Logf("автодиктант: вставка {} не удалась (текст длиной {} симв.), InsertFailed без ошибки", what,
               runeCount(combined));
  }
  // A phrase that could not be inserted still belongs to the run's text,
  // which ends up in the clipboard.
  sess.lastResult = ins.Result;
  sess.text += combined;
  sess.lastRune = lastRuneOf(combined);
}

void Service::finalizeAutoChunk(autoSession& sess, std::span<const float> samples,
                                const std::function<bool()>& abandoned) const {
  if (samples.empty()) return;
  auto text = Transcriber(base::Context::Background(), samples);
  if (!text) {
    base::Logf("автодиктант: распознавание куска не удалось: {}", text.error());
    return;
  }
  if (text->empty()) return;
  // Asked after recognition: a run abandoned meanwhile inserts nothing more.
  if (abandoned && abandoned()) return;
  insertPhrase(sess, *text, "куска");
}

void Service::finishAutoDictation(autoSession& sess, std::span<const float> tail) const {
  if (!tail.empty()) {
    auto text = Transcriber(base::Context::Background(), tail);
    if (!text) {
      base::Logf("автодиктант: распознавание хвоста не удалось: {}", text.error());
    } else if (text->empty()) {
      base::Log("автодиктант: распознавание хвоста вернуло пустой текст");
    } else {
      insertPhrase(sess, *text, "хвоста");
    }
  }
  const std::string& full = sess.text;
  SoundKind outcome = full.empty()                         ? SoundKind::SoundEmpty
                      : sess.lastResult == InsertPasted ? SoundKind::SoundReady
                                                        : SoundKind::SoundBufferOnly;
  if (!full.empty() && WriteBuffer) {
    if (base::Error err = WriteBuffer(full)) {
      base::Logf("автодиктант: запись накопленного текста в буфер обмена не удалась: {}", err);
      outcome = SoundKind::SoundEmpty;
    }
  }
  const size_t n = runeCount(full);
  switch (outcome) {
    case SoundKind::SoundReady:
      base::Logf("диктовка: непрерывная диктовка окончена — текст вставлен ({} симв.)", n);
      break;
    case SoundKind::SoundBufferOnly:
      base::Logf("диктовка: непрерывная диктовка окончена — текст оставлен в буфере обмена ({} симв.)", n);
      break;
    default:
      if (full.empty()) {
        base::Log("диктовка: непрерывная диктовка окончена — ничего не распознано");
      } else {
        base::Logf("диктовка: непрерывная диктовка окончена — текст ({} симв.) не попал в буфер обмена", n);
      }
  }
  playOutcome(outcome, true);
}

// ---- Run ----------------------------------------------------------------------

// The state of one Run: the two workers, the capture under way and the
// running auto-dictation. Lives on the Run task; only the workers and the
// capture tasks run elsewhere, and they see nothing of it but the queues.
class serviceRun {
 public:
  serviceRun(const Service& s, const base::Context& parent, CommandQueue& cmds)
      : s_(s), ctx_(parent.WithCancel()), cmds_(cmds), n_(std::make_shared<base::Notifier>()) {
    finalizer_ = std::thread([this] {
      finalizeJob j;
      while (jobs_->Take(j) == base::TakeStatus::kOk) s_.finalize(j.res, j.focus, j.continuous);
    });
    autoWorker_ = std::thread([this] {
      std::function<void()> job;
      while (autoJobs_->Take(job) == base::TakeStatus::kOk) job();
    });
    ctx_.Watch(n_);
    cmds_.Watch(n_);
  }

  void loop() {
    for (;;) {
      const uint64_t gen = n_->Generation();
      if (ctx_.Done()) return;
      Command c;
      const base::TakeStatus st = cmds_.TryTake(c);
      if (st == base::TakeStatus::kOk) {
        handle(c);
        continue;
      }
      if (st == base::TakeStatus::kClosed) return;
      pcmResult res;
      if (active_ && active_->done->TryTake(res) == base::TakeStatus::kOk) {
        activeEnded(std::move(res));
        continue;
      }
      if (auto_ && auto_->done->TryTake(res) == base::TakeStatus::kOk) {
        autoEnded(std::move(res));
        continue;
      }
      n_->WaitChange(gen);
    }
  }

  // Drops what is recording, then lets the workers finish what they hold.
  ~serviceRun() {
    if (active_) dropActive("диктовка остановлена");
    if (auto_) abandonAuto("диктовка остановлена");
    ctx_.Cancel();
    // The capture tasks see their tokens ended and return; waiting for them
    // first means no phrase is offered to a queue that is already closed.
    tasks_.WaitAll(base::Clock::now() + s_.DoneWaitTimeout);
    jobs_->Close();
    finalizer_.join();
    autoJobs_->Close();
    autoWorker_.join();
    ctx_.Unwatch(n_);
    cmds_.Unwatch(n_);
  }

 private:
  void handle(Command c) {
    switch (c) {
      case Command::CmdStartCapture:
      case Command::CmdStartCaptureContinuous: {
        if (active_) dropActive("началась новая");
        if (auto_) abandonAuto("началась новая запись");
        const bool continuous = c == Command::CmdStartCaptureContinuous;
        if (continuous && s_.ChunkRecorder) {
          startAuto();
        } else {
          start(continuous);
        }
        return;
      }
      case Command::CmdDiscardCapture:
        if (active_) {
          activeDictation a = takeActive();
          a.ctx.Cancel();
          (void)waitDone(*a.done);
          base::Log("диктовка: короткое нажатие — запись отброшена");
        }
        if (auto_) {
          autoDictation r = takeAuto();
          r.ctx.Cancel();
          if (!waitDone(*r.done)) r.abandoned->store(true);
          base::Log("диктовка: непрерывная диктовка отброшена");
        }
        return;
      case Command::CmdStopAndInsert:
        if (active_) stopActive();
        if (auto_) stopAuto();
        return;
      default:
        return;
    }
  }

  // ---- push-to-talk and plain hands-free ----

  void start(bool continuous) {
    s_.play(continuous ? SoundKind::SoundStartContinuous : SoundKind::SoundStart);
    activeDictation a;
    a.focus = s_.focusNow();
    a.ctx = s_.MaxDuration > Duration::zero() ? ctx_.WithTimeout(s_.MaxDuration) : ctx_.WithCancel();
    a.done = std::make_shared<resultQueue>(1);
    a.continuous = continuous;
    tasks_.Go([rec = s_.Recorder, mic = s_.MicOverride, ctx = a.ctx, done = a.done] {
      pcmResult r = rec(ctx, mic);
      // Capacity 1 and one put: never blocks, even when nobody waits.
      (void)done->TryPut(r);
    });
    a.done->Watch(n_);
    active_ = std::move(a);
  }

  void stopActive() {
    activeDictation a = takeActive();
    a.ctx.Cancel();
    std::optional<pcmResult> res = waitDone(*a.done);
    if (!res) {
      base::Logf("диктовка: запись не вернулась за {} — отброшена", seconds(s_.DoneWaitTimeout));
      return s_.discard(a.continuous);
    }
    // The limit passed before the stop: such a capture is never recognised.
    if (base::Is(a.ctx.Err(), base::ErrDeadlineExceeded)) {
      base::Logf("диктовка: запись дольше предела ({}) отброшена", seconds(s_.MaxDuration));
      s_.requestParserReset();
      return s_.discard(a.continuous);
    }
    queueFinalize({std::move(*res), a.focus, a.continuous});
  }

  // The recorder stopped by itself: the limit passed or the microphone
  // failed. The key tap's parser still believes a capture runs.
  void activeEnded(pcmResult res) {
    activeDictation a = takeActive();
    const bool overLimit = base::Is(a.ctx.Err(), base::ErrDeadlineExceeded);
    a.ctx.Cancel();
    s_.requestParserReset();
    if (overLimit) {
      base::Logf("диктовка: запись дольше предела ({}) отброшена", seconds(s_.MaxDuration));
      return s_.discard(a.continuous);
    }
    // A failed microphone keeps what it recorded: finalize logs the reason
    // and recognises the samples.
    if (!res.err) base::Log("диктовка: запись микрофона остановилась сама");
    queueFinalize({std::move(res), a.focus, a.continuous});
  }

  void queueFinalize(finalizeJob j) {
    if (base::Error err = jobs_->Put(std::move(j), ctx_)) {
      base::Logf("диктовка: распознавание не поставлено в очередь: {}", err);
    }
  }

  void dropActive(std::string_view why) {
    activeDictation a = takeActive();
    a.ctx.Cancel();
    base::Logf("диктовка: запись отброшена — {}", why);
  }

  activeDictation takeActive() {
    activeDictation a = std::move(*active_);
    active_.reset();
    a.done->Unwatch(n_);
    return a;
  }

  // ---- auto-dictation ----

  void startAuto() {
    s_.play(SoundKind::SoundStartContinuous);
    autoDictation r;
    r.ctx = ctx_.WithCancel();
    r.done = std::make_shared<resultQueue>(1);
    r.sess = std::make_shared<autoSession>();
    r.abandoned = std::make_shared<std::atomic<bool>>(false);
    tasks_.Go([svc = &s_, rec = s_.ChunkRecorder, mic = s_.MicOverride, maxChunk = s_.MaxDuration,
               interval = s_.MetronomeInterval, sound = s_.Sound, submit = autoJobs_, r] {
      // Phrases that found no room before the run ended. Once one has, every
      // later one follows it, so that the run's text keeps the spoken order.
      Samples spill;
      bool spilling = false;
      OnChunk onChunk = [&](Samples chunk) {
        if (!spilling) {
          auto samples = std::make_shared<const Samples>(std::move(chunk));
          // Runs on the auto-dictation worker, which lives until Run returns.
          auto job = [svc, sess = r.sess, abandoned = r.abandoned, samples] {
            if (abandoned->load()) return;
            svc->finalizeAutoChunk(*sess, *samples, [abandoned] { return abandoned->load(); });
          };
          // Waits for room: a recogniser behind by 8 phrases holds the
          // capture back rather than losing speech.
          if (!submit->Put(std::move(job), r.ctx)) return;
          spilling = true;
          chunk = *samples;
        }
        spill.insert(spill.end(), chunk.begin(), chunk.end());
      };
      std::unique_ptr<Metronome> metronome;
      OnSpeaking onSpeaking;
      if (interval > Duration::zero()) {
        metronome = std::make_unique<Metronome>(r.ctx, interval, [sound] {
          if (sound) sound(SoundKind::SoundMetronome);
        });
        onSpeaking = [m = metronome.get()](bool speaking) { m->SetSpeaking(speaking); };
      }
      pcmResult res = rec(r.ctx, mic, maxChunk, onChunk, onSpeaking);
      if (metronome) metronome->Close();
      if (!spill.empty()) {
        spill.insert(spill.end(), res.pcm.begin(), res.pcm.end());
        res.pcm = std::move(spill);
      }
      (void)r.done->TryPut(res);
    });
    r.done->Watch(n_);
    auto_ = std::move(r);
  }

  void stopAuto() {
    autoDictation r = takeAuto();
    r.ctx.Cancel();
    if (std::optional<pcmResult> res = waitDone(*r.done)) {
      if (res->err) base::Logf("автодиктант: запись микрофона: {}", res->err);
      return queueFinish(r, std::move(res->pcm));
    }
    // A stop does not give up the user's speech that quickly: the finishing
    // step waits once more for the late recorder, on the worker, so that
    // Run goes on answering commands meanwhile.
    base::Logf("автодиктант: запись не вернулась за {}, жду ещё в очереди", seconds(s_.DoneWaitTimeout));
    auto job = [svc = &s_, wait = s_.DoneWaitTimeout, r] {
      pcmResult res;
      const base::TakeStatus st = r.done->Take(res, base::Context::Background().WithTimeout(wait));
      if (st != base::TakeStatus::kOk) {
        base::Log("автодиктант: запись так и не вернулась, хвост потерян");
      } else if (res.err) {
        base::Logf("автодиктант: запись микрофона: {}", res.err);
      }
      svc->finishAutoDictation(*r.sess, res.pcm);
    };
    if (base::Error err = autoJobs_->Put(std::move(job), ctx_)) {
      base::Logf("автодиктант: завершение не поставлено в очередь: {}", err);
    }
  }

  void autoEnded(pcmResult res) {
    autoDictation r = takeAuto();
    r.ctx.Cancel();
    s_.requestParserReset();
    if (res.err) base::Logf("автодиктант: запись микрофона: {}", res.err);
    queueFinish(r, std::move(res.pcm));
  }

  void queueFinish(const autoDictation& r, Samples tail) {
    auto job = [svc = &s_, sess = r.sess, tail = std::move(tail)] { svc->finishAutoDictation(*sess, tail); };
    if (base::Error err = autoJobs_->Put(std::move(job), ctx_)) {
      base::Logf("автодиктант: завершение не поставлено в очередь: {}", err);
    }
  }

  // Ended by a new start or by the end of Run: no finishing step, and the
  // phrases still waiting are skipped.
  void abandonAuto(std::string_view why) {
    autoDictation r = takeAuto();
    r.abandoned->store(true);
    r.ctx.Cancel();
    base::Logf("диктовка: непрерывная диктовка прервана — {}", why);
  }

  autoDictation takeAuto() {
    autoDictation r = std::move(*auto_);
    auto_.reset();
    r.done->Unwatch(n_);
    return r;
  }

  // Up to DoneWaitTimeout for a cancelled recorder's result.
  std::optional<pcmResult> waitDone(resultQueue& done) {
    pcmResult res;
    if (done.Take(res, ctx_.WithTimeout(s_.DoneWaitTimeout)) != base::TakeStatus::kOk) return std::nullopt;
    return res;
  }

  const Service& s_;
  const base::Context ctx_;
  CommandQueue& cmds_;
  const std::shared_ptr<base::Notifier> n_;
  const std::shared_ptr<base::Queue<finalizeJob>> jobs_ =
      std::make_shared<base::Queue<finalizeJob>>(finalizeQueueSize);
  const std::shared_ptr<autoQueue> autoJobs_ = std::make_shared<autoQueue>(autoQueueSize);
  std::thread finalizer_;
  std::thread autoWorker_;
  taskGroup tasks_;
  std::optional<activeDictation> active_;
  std::optional<autoDictation> auto_;
};

void Service::Run(const base::Context& ctx, CommandQueue& cmds) const {
  serviceRun run(*this, ctx, cmds);
  run.loop();
}

// ---- Chunk recorders ------------------------------------------------------------

ChunkRecorder FallbackChunkRecorder(Recorder plain) {
  return [plain = std::move(plain)](const base::Context& ctx, const std::string& mic, Duration maxChunk,
                                     const OnChunk&, const OnSpeaking& onSpeaking) {
    if (onSpeaking) onSpeaking(true);
    base::Context c = maxChunk > Duration::zero() ? ctx.WithTimeout(maxChunk) : ctx.WithCancel();
    pcmResult res = plain(c, mic);
    if (!ctx.Done() && base::Is(c.Err(), base::ErrDeadlineExceeded)) {
      base::Logf("автодиктант: запись дольше предела ({}) остановлена, распознаю записанное", seconds(maxChunk));
    }
    c.Cancel();
    return res;
  };
}

ChunkRecorder NewChunkRecorder(const base::Error& vadErr, const std::string& modelPath, ChunkRecorder real,
                               Recorder plain) {
  if (vadErr) {
    base::Logf(
        "автодиктант: Silero VAD недоступен (модель {}): {} — откатываюсь к однокусочному режиму (весь текст "
        "распознаётся и вставляется на стопе, как раньше)",
        modelPath, vadErr);
    return FallbackChunkRecorder(std::move(plain));
  }
  return real;
}

}  // namespace dictation

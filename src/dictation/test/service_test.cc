// The dictation service with a scripted microphone, a recogniser that reads
// numbers as words, the real insertion over a fake clipboard and desktop,
// and a log of the cue sounds.
#include "dictation/service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <sstream>
#include <thread>

#include "dictation/test/log_lines.h"
#include "dictation/test/outcomes.h"
#include "platform/testing/fake_clipboard.h"

namespace dictation {
namespace {

using namespace std::chrono_literals;
using platform::testing::FakeClipboard;
using S = SoundKind;

// Runs the dictation Service end to end through scripted fakes. FakeMic plays one Capture per
// recording, FakeRecogniser turns sample values into words from kWords, the real Insertion works
// over FakeClipboard and PastingDesktop, and SoundLog records the cues. Harness wires all of these
// into the Service callbacks and runs Service::Run on its own thread, fed through the command
// queue; Finish closes the queue and joins the thread. The scenario table then checks, for each
// case, the sounds, the pasted texts, the clipboard, any parser reset, and the ordered outcome
// lines in the log. Further tests call the auto-dictation steps directly, check the metronome, and
// check runeCount.
const std::vector<std::string> kWords = {"",      "раз",    "два",    "три",    "четыре", "пять",
                                         "шесть", "семь",   "восемь", "девять", "десять"};

// Samples that the fake recogniser reads as word n; runs of one value are
// one word, zeros are silence.
Samples word(int n) { return Samples(4, static_cast<float>(n)); }

// Emits a word each time the value changes to something nonzero. For example, {1,1,0,2,2} gives
// kWords[1] and kWords[2] with one space between them, and {1,0,1} gives the same word twice,
// because the zero resets prev. A value above 10 throws from at().
std::string textOf(std::span<const float> pcm) {
  std::string out;
  float prev = 0;
  for (float v : pcm) {
    if (v != 0 && v != prev) {
      if (!out.empty()) out += ' ';
      out += kWords.at(static_cast<size_t>(v));
    }
    prev = v;
  }
  return out;
}

// A recogniser whose first call can be held until the test lets it go.
class FakeRecogniser {
 public:
  // Must be set before the first call reaches operator(), which only looks at hold_ when it is
  // call number zero.
  void HoldFirst() { hold_ = true; }
  // released_ is never cleared, so one Release frees the held call for the rest of the harness's
  // life.
  void Release() {
    {
      std::lock_guard<std::mutex> l(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // Returns once the held first call has put its token into entered_.
  void WaitEntered() { (void)entered_.Take(token_); }

  // Only the first call, and only after HoldFirst, blocks. It signals entry first, so that
  // WaitEntered knows recognition has started, and then waits for Release. Every call returns the
  // textOf its samples.
  base::Result<std::string> operator()(const base::Context&, std::span<const float> pcm) {
    bool first;
    {
      std::lock_guard<std::mutex> l(mu_);
      first = calls_++ == 0;
    }
    if (first && hold_) {
      int one = 1;
      (void)entered_.TryPut(one);
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [&] { return released_; });
    }
    return textOf(pcm);
  }

 private:
  bool hold_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int calls_ = 0;
  int token_ = 0;
  // Capacity one is enough, since only a single call ever puts a token here.
  base::Queue<int> entered_{1};
};

// What one capture of the scripted microphone does.
struct Capture {
  Samples samples{};             // the recording, or the tail of a phrase-cutting run
  std::vector<Samples> phrases{};  // handed to onChunk right after the start
  base::Error err{};               // the reason it ends, if it fails
  bool endAtOnce = false;        // ends by itself instead of waiting for its token
  Duration ignoreCancel{};       // a device that keeps going this long after the stop
  // Handed to onChunk after the stop and any ignoreCancel delay, that is, after the capture has
  // already been told to end.
  std::vector<Samples> phrasesAfterEnd{};
};

class FakeMic {
 public:
  // The script is consumed front to back. Any Record past its end gets a default Capture: no
  // samples, no error, and it waits for the stop.
  explicit FakeMic(std::vector<Capture> script) : script_(script.begin(), script.end()) {}

  // Record follows a fixed order. It offers the phrases, reports silence through onSpeaking,
  // signals started_, holds open on ctx.Wait() unless endAtOnce, sleeps ignoreCancel, offers
  // phrasesAfterEnd, and returns the samples with the error.
  pcmResult Record(const base::Context& ctx, const OnChunk& onChunk, const OnSpeaking& onSpeaking) {
    Capture c;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!script_.empty()) {
        c = std::move(script_.front());
        script_.pop_front();
      }
    }
    for (auto& p : c.phrases) {
      int one = 1;
      (void)phrases_.TryPut(one);
      onChunk(p);
    }
    // Reporting silence is what lets the metronome tick in the detector case of
    // MetronomeTicksInPausesOnly. The plain recorder passes no callback.
    if (onSpeaking) onSpeaking(false);
    int one = 1;
    (void)started_.TryPut(one);
    if (!c.endAtOnce) ctx.Wait();
    if (c.ignoreCancel > Duration::zero()) std::this_thread::sleep_for(c.ignoreCancel);
    for (auto& p : c.phrasesAfterEnd) onChunk(p);
    return {c.samples, c.err};
  }

  // Ignores the string argument and drops every chunk, so only the final samples reach the
  // Service.
  Recorder plain() {
    return [this](const base::Context& ctx, const std::string&) { return Record(ctx, [](Samples) {}, nullptr); };
  }
  // Ignores the string and Duration arguments and passes chunks and speaking reports straight
  // through.
  ChunkRecorder chunked() {
    return [this](const base::Context& ctx, const std::string&, Duration, const OnChunk& onChunk,
                  const OnSpeaking& onSpeaking) { return Record(ctx, onChunk, onSpeaking); };
  }

  void WaitStarted() {
    // Takes one token per Record that has started. With a capacity of 64, tokens from earlier
    // recordings can still be waiting here.
    int v;
    (void)started_.Take(v);
  }
  void WaitPhrases(int n) {
    int v;
    for (int i = 0; i < n; ++i) (void)phrases_.Take(v);
  }

 private:
  std::mutex mu_;
  std::deque<Capture> script_;
  base::Queue<int> started_{64};
  base::Queue<int> phrases_{64};
};

// WaitCount gives up after 10 s without failing anything; the later comparison of Get() reports
// any shortfall.
class SoundLog {
 public:
  void Add(SoundKind k) {
    {
      std::lock_guard<std::mutex> l(mu_);
      sounds_.push_back(k);
    }
    cv_.notify_all();
  }
  std::vector<SoundKind> Get() {
    std::lock_guard<std::mutex> l(mu_);
    return sounds_;
  }
  void WaitCount(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, 10s, [&] { return sounds_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SoundKind> sounds_;
};

// A desktop with one window in front; the window pastes by reading the
// clipboard, the way an application answers Ctrl+V.
class PastingDesktop final : public Desktop {
 public:
  explicit PastingDesktop(std::shared_ptr<FakeClipboard> board) : board_(std::move(board)) {}
  // Tests change front to a different value, such as 9, to stand for the focus moving to another
  // window.
  Focus FrontWindowID() override { return front.load(); }
  // Reads the clipboard at the moment of the keystroke, so Pasted() shows what the clipboard held
  // at each paste, not what it holds at the end.
  int SendCmdV() override {
    std::string got = board_->Read();
    std::lock_guard<std::mutex> l(mu_);
    pasted_.push_back(std::move(got));
    return 0;
  }
  // The gesture key is never reported as down, so Insertion never waits for it to be released.
  base::Result<bool> KeyIsDown(int) override { return false; }
  std::vector<std::string> Pasted() {
    std::lock_guard<std::mutex> l(mu_);
    return pasted_;
  }
  std::atomic<Focus> front{7};

 private:
  std::shared_ptr<FakeClipboard> board_;
  std::mutex mu_;
  std::vector<std::string> pasted_;
};

// kNone sets no ChunkRecorder. kReal uses the scripted chunked recorder. kFallback builds one
// through NewChunkRecorder with a detector error, so it falls back to the plain recorder and logs
// that it did.
enum class Chunking { kNone, kReal, kFallback };

struct Harness {
  // Members are built in declaration order, so own exists before ins takes its address, and board
  // exists before desk and ins share it. The lambdas capture this, so a Harness must stay where it
  // was built.
  Harness(std::vector<Capture> script, Chunking chunking)
      : mic(std::move(script)),
        board(std::make_shared<FakeClipboard>()),
        desk(std::make_shared<PastingDesktop>(board)),
        ins(board, desk, &own) {
    svc.Recorder = mic.plain();
    svc.Transcriber = [this](const base::Context& ctx, std::span<const float> pcm) { return rec(ctx, pcm); };
    svc.Insert = [this](Focus f, int key, std::string_view text) { return ins.Insert(f, key, text); };
    svc.Sound = [this](SoundKind k) { sounds.Add(k); };
    svc.FocusCapturer = [this] { return ins.CaptureFocus(); };
    svc.WriteBuffer = [this](std::string_view text) { return ins.WriteClipboard(text); };
    svc.GestureKeycode = 108;
    // The Service signals a parser reset through this queue; ResetRequested takes one signal from
    // it.
    svc.ResetParser = &resets;
    if (chunking == Chunking::kReal) svc.ChunkRecorder = mic.chunked();
    if (chunking == Chunking::kFallback) {
      svc.ChunkRecorder = NewChunkRecorder(base::Error::New("vad: нет модели"), "/m/silero_vad.onnx",
                                           mic.chunked(), mic.plain());
    }
  }
  // Joining here keeps a joinable std::thread from being destroyed, which would call
  // std::terminate, when a step's assertion returns early.
  ~Harness() { Finish(); }

  void Run() {
    runner = std::thread([this] { svc.Run(base::Context::Background(), cmds); });
  }
  // Put returns an error that is false on success. A failing ASSERT returns only from Send, not
  // from the case.
  void Send(Command c) { ASSERT_FALSE(cmds.Put(c)); }
  // Closes the command queue: Run finishes what it queued and returns.
  void Finish() {
    // The guard lets the destructor run after an explicit Finish without joining twice.
    if (!runner.joinable()) return;
    cmds.Close();
    runner.join();
  }
  bool ResetRequested() {
    ResetSignal s;
    return resets.TryTake(s) == base::TakeStatus::kOk;
  }

  testing::LogLines log;
  Service svc;
  CommandQueue cmds{kCommandQueueSize};
  ResetQueue resets{kResetQueueSize};
  FakeMic mic;
  FakeRecogniser rec;
  SoundLog sounds;
  platform::clipself::Journal own;
  std::shared_ptr<FakeClipboard> board;
  std::shared_ptr<PastingDesktop> desk;
  Insertion ins;
  std::thread runner;
};

constexpr Command kStart = Command::CmdStartCapture;
constexpr Command kStartCont = Command::CmdStartCaptureContinuous;
constexpr Command kDiscard = Command::CmdDiscardCapture;
constexpr Command kStop = Command::CmdStopAndInsert;

// Each case is scripted end to end. Zero-valued fields leave the Service defaults alone, except
// doneWait, which starts at 5 s.
TEST(Service, RunScenarios) {
  const base::Error micBroke = base::Error::New("микрофон отвалился");
  struct Case {
    const char* name;
    std::vector<Capture> script{};
    std::function<void(Harness&)> steps{};
    std::vector<SoundKind> wantSounds{};
    std::vector<std::string> wantPasted{};
    std::string wantClipboard{};
    bool wantReset = false;
    std::vector<std::string> wantLog = {};
    // Every line that says how a dictation ended, in order: one for each.
    std::vector<std::string> wantOutcomes = {};
    Chunking chunking = Chunking::kNone;
    Duration maxDuration{};
    Duration doneWait = 5s;
  };
  const std::vector<Case> cases = {
      {.name = "a tap starts a capture and drops it silently",
       .script = {{.samples = word(1)}},
       .steps = [](Harness& h) { h.Send(kStart), h.mic.WaitStarted(), h.Send(kDiscard); },
       .wantSounds = {S::SoundStart},
       .wantOutcomes = {"диктовка: короткое нажатие — запись отброшена"}},
      {.name = "a hold pastes what was said",
       .script = {{.samples = word(1)}},
       .steps = [](Harness& h) { h.Send(kStart), h.mic.WaitStarted(), h.Send(kStop); },
       .wantSounds = {S::SoundStart, S::SoundReady},
       .wantPasted = {"раз"},
       .wantClipboard = "раз",
       .wantOutcomes = {"диктовка: текст вставлен (3 симв.)"}},
      {.name = "focus moved during the hold: clipboard only",
       .script = {{.samples = word(1)}},
       .steps = [](Harness& h) { h.Send(kStart), h.mic.WaitStarted(), h.desk->front = 9, h.Send(kStop); },
       .wantSounds = {S::SoundStart, S::SoundBufferOnly},
       .wantClipboard = "раз",
       .wantOutcomes = {"диктовка: текст оставлен в буфере обмена (3 симв.) — вставьте его сами"}},
      {.name = "nothing recognised: no insertion",
       .script = {{.samples = Samples(8, 0.0f)}},
       .steps = [](Harness& h) { h.Send(kStart), h.mic.WaitStarted(), h.Send(kStop); },
       .wantSounds = {S::SoundStart, S::SoundEmpty},
       .wantLog = {"диктовка: распознавание вернуло пустой текст"},
       .wantOutcomes = {"диктовка: распознавание вернуло пустой текст"}},
      {.name = "the capture reaches its limit: discarded, parser reset",
       .script = {{.samples = word(1)}},
       .steps = [](Harness& h) { h.Send(kStart), h.sounds.WaitCount(2), h.Send(kStop); },
       .wantSounds = {S::SoundStart, S::SoundEmpty},
       .wantReset = true,
       .wantLog = {"диктовка: запись дольше предела (0.05 с) отброшена"},
       .wantOutcomes = {"диктовка: запись дольше предела (0.05 с) отброшена"},
       .maxDuration = 50ms},
      {.name = "the microphone fails part-way: what it recorded is inserted",
       .script = {{.samples = word(2), .err = micBroke, .endAtOnce = true}},
       .steps = [](Harness& h) { h.Send(kStart), h.sounds.WaitCount(2), h.Send(kStop); },
       .wantSounds = {S::SoundStart, S::SoundReady},
       .wantPasted = {"два"},
       .wantClipboard = "два",
       .wantReset = true,
       .wantLog = {"диктовка: микрофон отказал по ходу записи (микрофон отвалился) — распознаю записанное"},
       .wantOutcomes = {"диктовка: текст вставлен (3 симв.)"}},
      {.name = "the microphone fails at once",
       .script = {{.err = micBroke, .endAtOnce = true}},
       .steps = [](Harness& h) { h.Send(kStart), h.sounds.WaitCount(2); },
       .wantSounds = {S::SoundStart, S::SoundEmpty},
       .wantReset = true,
       .wantLog = {"диктовка: запись не удалась: микрофон отвалился"},
       .wantOutcomes = {"диктовка: запись не удалась: микрофон отвалился"}},
      {.name = "a recorder late after the stop is given up",
       .script = {{.samples = word(1), .ignoreCancel = 400ms}},
       .steps = [](Harness& h) { h.Send(kStart), h.mic.WaitStarted(), h.Send(kStop); },
       .wantSounds = {S::SoundStart, S::SoundEmpty},
       .wantLog = {"диктовка: запись не вернулась за 0.1 с — отброшена"},
       .wantOutcomes = {"диктовка: запись не вернулась за 0.1 с — отброшена"},
       .doneWait = 100ms},
      {.name = "an earlier capture is still inserted after a new start",
       .script = {{.samples = word(1)}, {.samples = word(2)}},
       .steps =
           [](Harness& h) {
             // The first recognition is held until the second capture has been started and
             // stopped. Both must then finish, in order, so that the earlier capture is not lost
             // to the newer one.
             h.rec.HoldFirst();
             h.Send(kStart), h.mic.WaitStarted(), h.Send(kStop);
             h.rec.WaitEntered();
             h.Send(kStart), h.mic.WaitStarted(), h.Send(kStop);
             h.rec.Release();
           },
       .wantSounds = {S::SoundStart, S::SoundStart, S::SoundReady, S::SoundReady},
       .wantPasted = {"раз", "два"},
       .wantClipboard = "два",
       .wantOutcomes = {"диктовка: текст вставлен (3 симв.)", "диктовка: текст вставлен (3 симв.)"}},
      {.name = "hands-free without a chunk recorder: one recognition at the stop",
       .script = {{.samples = word(1)}},
       .steps = [](Harness& h) { h.Send(kStartCont), h.mic.WaitStarted(), h.Send(kStop); },
       .wantSounds = {S::SoundStartContinuous, S::SoundReady, S::SoundContinuousEnd},
       .wantPasted = {"раз"},
       .wantClipboard = "раз",
       .wantOutcomes = {"диктовка: текст вставлен (3 симв.)"}},
      {.name = "two phrases and a tail, then the whole text in the clipboard",
       .script = {{.samples = word(3), .phrases = {word(1), word(2)}}},
       .steps = [](Harness& h) { h.Send(kStartCont), h.mic.WaitStarted(), h.Send(kStop); },
       .wantSounds = {S::SoundStartContinuous, S::SoundReady, S::SoundContinuousEnd},
       .wantPasted = {"раз", " два", " три"},
       .wantClipboard = "раз два три",
       .wantOutcomes = {"диктовка: непрерывная диктовка окончена — текст вставлен (11 симв.)"},
       .chunking = Chunking::kReal},
      {.name = "a new start abandons auto-dictation: no more phrases, no finishing step",
       .script = {{.samples = word(3), .phrases = {word(1)}}, {.samples = word(2)}},
       .steps =
           [](Harness& h) {
             // The held recognition is the continuous run's first phrase. A plain start then
             // abandons the run. WaitStarted is called twice because the continuous Record's
             // started token is still in the queue. Only the second capture's word may be pasted.
             h.rec.HoldFirst();
             h.Send(kStartCont), h.rec.WaitEntered();
             h.Send(kStart), h.mic.WaitStarted(), h.mic.WaitStarted(), h.Send(kStop);
             h.rec.Release();
           },
       .wantSounds = {S::SoundStartContinuous, S::SoundStart, S::SoundReady},
       .wantPasted = {"два"},
       .wantClipboard = "два",
       .wantOutcomes = {"диктовка: непрерывная диктовка прервана — началась новая запись", "диктовка: текст вставлен (3 симв.)"},
       .chunking = Chunking::kReal},
      {.name = "the detector cannot open: the run ends at once with nothing",
       .script = {{.err = base::Error::New("автодиктант: Silero VAD не открылся: vad: нет модели"),
                   .endAtOnce = true}},
       .steps = [](Harness& h) { h.Send(kStartCont), h.sounds.WaitCount(3); },
       .wantSounds = {S::SoundStartContinuous, S::SoundEmpty, S::SoundContinuousEnd},
       .wantReset = true,
       .wantLog = {"автодиктант: запись микрофона: автодиктант: Silero VAD не открылся: vad: нет модели"},
       .wantOutcomes = {"диктовка: непрерывная диктовка окончена — ничего не распознано"},
       .chunking = Chunking::kReal},
      {.name = "the microphone fails during auto-dictation: the flushed tail is inserted",
       .script = {{.samples = word(2), .phrases = {word(1)}, .err = micBroke, .endAtOnce = true}},
       .steps = [](Harness& h) { h.Send(kStartCont), h.sounds.WaitCount(3); },
       .wantSounds = {S::SoundStartContinuous, S::SoundReady, S::SoundContinuousEnd},
       .wantPasted = {"раз", " два"},
       .wantClipboard = "раз два",
       .wantReset = true,
       .wantLog = {"автодиктант: запись микрофона: микрофон отвалился"},
       .wantOutcomes = {"диктовка: непрерывная диктовка окончена — текст вставлен (7 симв.)"},
       .chunking = Chunking::kReal},
      {.name = "a stop while a phrase waits for room: it joins the tail",
       .script = {{.phrases = {word(1), word(2), word(3), word(4), word(5), word(6), word(7), word(8), word(9),
                               word(10)}}},
       .steps =
           [](Harness& h) {
             // All ten phrases have been offered while the first recognition is held, so the later
             // ones are queued or blocked. The stop comes before Release. All ten must still be
             // pasted in order: 46 letters and 9 spaces, which is the 55 characters in the outcome
             // line.
             h.rec.HoldFirst();
             h.Send(kStartCont), h.rec.WaitEntered(), h.mic.WaitPhrases(10);
             h.Send(kStop);
             h.rec.Release();
           },
       .wantSounds = {S::SoundStartContinuous, S::SoundReady, S::SoundContinuousEnd},
       .wantPasted = {"раз", " два", " три", " четыре", " пять", " шесть", " семь", " восемь", " девять",
                      " десять"},
       .wantClipboard = "раз два три четыре пять шесть семь восемь девять десять",
       .wantOutcomes = {"диктовка: непрерывная диктовка окончена — текст вставлен (55 симв.)"},
       .chunking = Chunking::kReal},
      {.name = "a late recorder after a stop of auto-dictation still finishes the run",
       .script = {{.samples = word(2), .phrases = {word(1)}, .ignoreCancel = 300ms}},
       .steps = [](Harness& h) { h.Send(kStartCont), h.mic.WaitStarted(), h.Send(kStop); },
       .wantSounds = {S::SoundStartContinuous, S::SoundReady, S::SoundContinuousEnd},
       .wantPasted = {"раз", " два"},
       .wantClipboard = "раз два",
       .wantOutcomes = {"диктовка: непрерывная диктовка окончена — текст вставлен (7 симв.)"},
       .chunking = Chunking::kReal,
       .doneWait = 200ms},
      {.name = "without the detector the run is recognised whole at the stop",
       .script = {{.samples = word(4)}},
       .steps = [](Harness& h) { h.Send(kStartCont), h.mic.WaitStarted(), h.Send(kStop); },
       .wantSounds = {S::SoundStartContinuous, S::SoundReady, S::SoundContinuousEnd},
       .wantPasted = {"четыре"},
       .wantClipboard = "четыре",
       .wantLog = {"автодиктант: Silero VAD недоступен (модель /m/silero_vad.onnx): vad: нет модели — откатываюсь "
                   "к однокусочному режиму (весь текст распознаётся и вставляется на стопе, как раньше)"},
       .wantOutcomes = {"диктовка: непрерывная диктовка окончена — текст вставлен (6 симв.)"},
       .chunking = Chunking::kFallback},
      {.name = "without the detector the limit ends the run and its samples are inserted",
       .script = {{.samples = word(4)}},
       .steps = [](Harness& h) { h.Send(kStartCont), h.sounds.WaitCount(3); },
       .wantSounds = {S::SoundStartContinuous, S::SoundReady, S::SoundContinuousEnd},
       .wantPasted = {"четыре"},
       .wantClipboard = "четыре",
       .wantReset = true,
       .wantOutcomes = {"диктовка: непрерывная диктовка окончена — текст вставлен (6 симв.)"},
       .chunking = Chunking::kFallback,
       .maxDuration = 50ms},
      {.name = "quitting during auto-dictation abandons it without a sound",
       .script = {{.samples = word(2), .phrasesAfterEnd = {word(1)}}},
       .steps = [](Harness& h) { h.Send(kStartCont), h.mic.WaitStarted(); },
       .wantSounds = {S::SoundStartContinuous},
       .wantOutcomes = {"диктовка: непрерывная диктовка прервана — диктовка остановлена"},
       .chunking = Chunking::kReal},
  };
  // Every case gets a fresh Harness. The clipboard is set to empty text before Run, so an empty
  // wantClipboard means that nothing was written.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.script, c.chunking);
    h.svc.MaxDuration = c.maxDuration;
    h.svc.DoneWaitTimeout = c.doneWait;
    h.board->Copy(platform::ClipKind::kText, "");
    h.Run();
    c.steps(h);
    // Only Finish is timed: after the queue closes, Run must finish its queued work and return
    // within 3 s.
    auto t0 = std::chrono::steady_clock::now();
    h.Finish();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << "Run took long to return";
    EXPECT_EQ(h.sounds.Get(), c.wantSounds);
    EXPECT_EQ(h.desk->Pasted(), c.wantPasted);
    EXPECT_EQ(h.board->Contents(), c.wantClipboard);
    EXPECT_EQ(h.ResetRequested(), c.wantReset);
    const auto lines = h.log.get();
    // Each wanted log line must appear verbatim somewhere in the log. Outcome lines, picked out by
    // IsOutcome's prefix match, must match the wanted list exactly and in order.
    for (const auto& want : c.wantLog) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end())
          << "missing: " << want << "\nlog: " << ::testing::PrintToString(lines);
    }
    std::vector<std::string> outcomes;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(outcomes), testing::IsOutcome);
    EXPECT_EQ(outcomes, c.wantOutcomes) << ::testing::PrintToString(lines);
  }
}

// The leading-space rule and the outcome of a run, phrase by phrase.
TEST(Service, AutoDictationJoinsPhrasesAndPicksTheOutcome) {
  struct Step {
    std::string text;           // what the phrase is recognised as
    InsertResult result;        // what its insertion gives
  };
  struct Case {
    const char* name;
    std::string before;  // the run's text so far
    std::vector<Step> phrases;
    std::vector<std::string> wantInserted;
    SoundKind wantOutcome;
    std::string wantClipboard;
  };
  const std::vector<Case> cases = {
      {"two words get one space", "", {{"раз", InsertPasted}, {"два", InsertPasted}}, {"раз", " два"},
       S::SoundReady, "раз два"},
      {"after a line feed no space", "абзац\n", {{"два", InsertPasted}}, {"два"}, S::SoundReady, "абзац\nдва"},
      {"a failed phrase stays in the text", "", {{"раз", InsertFailed}, {"два", InsertBufferOnly}},
       {"раз", " два"}, S::SoundBufferOnly, "раз два"},
      {"the last phrase decides", "", {{"раз", InsertBufferOnly}, {"два", InsertPasted}}, {"раз", " два"},
       S::SoundReady, "раз два"},
      {"nothing recognised", "", {}, {}, S::SoundEmpty, "прежнее"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> inserted;
    std::vector<SoundKind> sounds;
    std::string clipboard = "прежнее";
    // next indexes the current phrase. Transcriber reads it and Insert advances it, so each
    // finalizeAutoChunk call has to recognise before it inserts.
    size_t next = 0;
    Service svc;
    svc.Transcriber = [&](const base::Context&, std::span<const float>) -> base::Result<std::string> {
      return c.phrases[next].text;
    };
    svc.Insert = [&](Focus, int, std::string_view text) {
      inserted.emplace_back(text);
      return Inserted{c.phrases[next++].result, {}};
    };
    svc.Sound = [&](SoundKind k) { sounds.push_back(k); };
    svc.WriteBuffer = [&](std::string_view text) {
      clipboard = text;
      return base::Error();
    };
    autoSession sess;
    sess.text = c.before;
    // lastRune is taken from the last byte of before. For "абзац\n" that byte is '\n', which is
    // why the next phrase gets no leading space.
    if (!c.before.empty()) sess.lastRune = static_cast<unsigned char>(c.before.back());
    const Samples some(3, 1.0f);
    // The fake Transcriber ignores the samples, so the same three samples serve for every phrase.
    for (size_t i = 0; i < c.phrases.size(); ++i) svc.finalizeAutoChunk(sess, some, [] { return false; });
    svc.finishAutoDictation(sess, {});
    EXPECT_EQ(inserted, c.wantInserted);
    // Exactly two sounds: one outcome for the whole run, chosen by the last phrase in the cases
    // above, followed by the end cue. No phrase gets a sound of its own.
    EXPECT_EQ(sounds, (std::vector<SoundKind>{c.wantOutcome, S::SoundContinuousEnd}));
    EXPECT_EQ(clipboard, c.wantClipboard);
  }
}

TEST(Service, MetronomeTicksInPausesOnly) {
  for (bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "fallback" : "detector");
    // One capture with no samples. Its stop only ends the run, so the only sounds are cues and
    // ticks.
    Harness h({{.samples = {}}}, fallback ? Chunking::kFallback : Chunking::kReal);
    h.svc.MetronomeInterval = 10ms;
    h.Run();
    h.Send(kStartCont);
    h.mic.WaitStarted();
    // The scripted detector reports silence: ticks come; the fallback
    // reports speech throughout: none do.
    if (!fallback) h.sounds.WaitCount(3);
    else std::this_thread::sleep_for(100ms);
    h.Send(kStop);
    h.Finish();
    auto sounds = h.sounds.Get();
    const auto ticks = std::count(sounds.begin(), sounds.end(), S::SoundMetronome);
    if (fallback) {
      EXPECT_EQ(ticks, 0);
    } else {
      EXPECT_GE(ticks, 2);
    }
    // The end cue comes last, even when ticks were playing up to the stop.
    EXPECT_EQ(sounds.back(), S::SoundContinuousEnd);
  }
}

TEST(Service, RuneCountCountsCodePoints) {
  EXPECT_EQ(runeCount(""), 0u);
  EXPECT_EQ(runeCount("abc"), 3u);
  EXPECT_EQ(runeCount("привет"), 6u);
  // "ё🙂" is six bytes in UTF-8, two and four, but two code points.
  EXPECT_EQ(runeCount("ё🙂"), 2u);
}

}  // namespace
}  // namespace dictation

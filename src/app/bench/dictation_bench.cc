// Dictation as the user feels it, under a private Xvfb and PulseAudio
// server: the key pressed through XTest, a 5 s phrase played into what the
// microphone hears, the key let go, and the text arriving in a window that
// pastes the way applications do.
//
//   key-up → pasted   split into recognition (the networks' compute, timed
//                      around the recogniser) and everything else: the key
//                      tap, the service, the microphone's stop, the
//                      clipboard, the paste keystroke and the window's read
//   key-down → cue     until the stand-in player has started
//   idle CPU           of the whole process, per minute, with the recogniser
//                      loaded and the key tap waiting
//
// Models: the small generated ones; with RECH_BENCH_REALISTIC_ENCODER=1 the
// encoder is replaced by the ~220 M-parameter network of
// src/asr/bench/make_big_encoder.py (written to a temporary folder, ~900 MB).
//
// With RECH_BENCH_BESIDE_MEETING=1 (which implies the realistic encoder,
// with the cost-realistic prediction and joint networks of
// make_big_decoding.py) the rounds come in pairs: one with nothing else
// running ("idle") and one while the processing job recognises a 20-minute
// microphone track of speech-like audio at nice 19 on a thread of its own,
// as after a recording's stop ("beside"). Each pair starts the job afresh,
// waits until a chunk of the track has given text (its engine is loaded and
// chunks follow one another), takes the beside round, cancels the job and
// waits for its end; the idle round comes first in every other pair and
// last in the others, so that a load that drifts over the run weighs on
// both kinds alike. A pair counts only when the job was recognising the
// track at the beside round's key-up and still at its paste. Printed: each
// pair's beside - idle, the median and p95 of those differences, each
// kind's median and p95, and the process's resident memory before the
// first job and at its largest during a beside round. RECH_BENCH_JOBLESS=1
// runs the same pairs without ever starting the job, so that both rounds of
// a pair are idle ones: how far two rounds differ by chance alone.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <thread>
#include <vector>

#include "app/bench/figures.h"
#include "app/dictation.h"
#include "app/process.h"
#include "asr/bench/speech_like.h"
#include "asr/engine.h"
#include "asr/engine_cache.h"
#include "asr/test/test_audio.h"
#include "base/context.h"
#include "dictation/insert.h"
#include "dictation/sound.h"
#include "dictation/tap.h"
#include "dictation/x11/desktop.h"
#include "platform/clipboard.h"
#include "platform/clipself.h"
#include "platform/testing/xvfb.h"
#include "record/test/pulse_fixture.h"

namespace {

// The job's state, asked before Xlib's Status macro comes in: whether it
// recognises the microphone track, and whether a chunk of it has given text.
struct jobState {
  bool recognising = false, chunkDone = false;
};
jobState stateOf(app::meetingProcessor& p) {
  auto [st, busy] = p.Status();
  const bool mic = busy && st.Stage == "микрофон";
  return {mic, mic && !st.Line.empty()};
}

}  // namespace

// Last: Xlib's macros clash with names above.
#include "app/test/dictation_desk.h"
#include <X11/extensions/XTest.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;
using record::testing::PulseServer;

constexpr int kKey = 108;
constexpr int kRate = 16000;
const char* const kPhrase = "мы обсудили план на следующую неделю и бюджет привет это тест";

// 16 kHz tones the small models read as the phrase's words.
std::vector<int16_t> phrase(const std::string& modelDir) {
  std::map<std::string, int> bins;
  std::map<int, std::string> byId;
  std::ifstream voc(modelDir + "/v3_e2e_rnnt_vocab.txt");
  for (std::string line; std::getline(voc, line);) {
    auto sp = line.rfind(' ');
    std::string tok = line.substr(0, sp);
    if (tok.rfind("\u2581", 0) == 0) tok = tok.substr(std::string("\u2581").size());
    byId[std::stoi(line.substr(sp + 1))] = tok;
  }
  std::ifstream tones(modelDir + "/tones.txt");
  for (int id, k; tones >> id >> k;) bins[byId.at(id)] = k;
  std::vector<int16_t> pcm(5 * kRate, 0);
  std::istringstream words(kPhrase);
  double t = 0.3;
  for (std::string w; words >> w; t += 0.4) {
    const int k = bins.at(w);
    for (size_t i = size_t(t * kRate); i < size_t((t + 0.2) * kRate); ++i) {
      pcm[i] = static_cast<int16_t>(16384 * std::sin(2 * M_PI * k * 50.0 * double(i) / kRate));
    }
  }
  return pcm;
}

// The process's resident memory, MiB.
double residentMiB() {
  std::ifstream st("/proc/self/status");
  for (std::string line; std::getline(st, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int run() {
  const bool beside = std::getenv("RECH_BENCH_BESIDE_MEETING") != nullptr;
  const bool jobless = beside && std::getenv("RECH_BENCH_JOBLESS") != nullptr;
  const bool realistic = beside || std::getenv("RECH_BENCH_REALISTIC_ENCODER") != nullptr;
  // RECH_BENCH_ROUNDS sets the number of rounds (of pairs beside the job).
  const char* roundsEnv = std::getenv("RECH_BENCH_ROUNDS");
  const int iterations = roundsEnv ? std::max(1, std::atoi(roundsEnv)) : beside ? 12 : realistic ? 5 : 10;
  char tmpl[] = "/tmp/bench-dictation-XXXXXX";
  const std::string tmp = ::mkdtemp(tmpl);
  const std::string models = tmp + "/models";
  const std::string src = std::string(RECH_SOURCE_DIR) + "/src/asr/";
  const auto py = [&](const std::string& args) { return std::system(("/usr/bin/python3 " + src + args).c_str()) == 0; };
  if (!py("test/make_models.py " + models)) return std::fprintf(stderr, "cannot build the models\n"), 1;
  // The phrase's tones come from the small models' vocabulary; the
  // cost-realistic prediction and joint networks read words in speech-like
  // audio only.
  const auto pcm = beside ? asr::testing::ToS16(asr::bench::speechLike(5)) : phrase(models);
  if ((realistic && !py("bench/make_big_encoder.py " + models + "/v3_e2e_rnnt_encoder.onnx")) ||
      (beside && !py("bench/make_big_decoding.py " + models))) {
    return std::fprintf(stderr, "cannot build the models\n"), 1;
  }

  platform::testing::Xvfb x;
  if (x.display().empty()) return std::fprintf(stderr, "no Xvfb\n"), 1;
  ::setenv("DISPLAY", x.display().c_str(), 1);
  PulseServer::Options opts;
  opts.micRate = kRate;
  auto pulse = PulseServer::Start(opts);
  if (!pulse) return std::fprintf(stderr, "%s\n", pulse.error().message().c_str()), 1;
  (*pulse)->UseInThisProcess();
  app::testing::CueLog cues(tmp);
  app::testing::PasteWindows windows(x.display());
  Display* ctl = XOpenDisplay(x.display().c_str());
  XSetInputFocus(ctl, windows.a, RevertToNone, CurrentTime);
  XSync(ctl, False);

  asr::SetORTLibOverride(std::string(RECH_BINARY_DIR) + "/lib/libonnxruntime.so");
  if (base::Error err = asr::WarmEngine(models)) return std::fprintf(stderr, "%s\n", err.message().c_str()), 1;

  // The service as the program wires it, with the recognition timed.
  auto ins = std::make_shared<dictation::Insertion>(platform::SystemClipboard(), dictation::x11::SystemDesktop(),
                                                    &platform::clipself::Default());
  std::atomic<int64_t> recognitionNs{0};
  dictation::Service svc;
  svc.Recorder = app::recordMic;
  svc.Transcriber = [t = app::newTranscriber(models), &recognitionNs, beside](const base::Context& ctx,
                                                                               std::span<const float> pcm) {
    const auto t0 = Clock::now();
    auto text = t(ctx, pcm);
    recognitionNs = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
    // The random-weight networks now and then read nothing in a phrase,
    // which the service would not paste: a word stands in for it.
    if (beside && text && text->empty()) *text = "пусто";
    return text;
  };
  svc.Insert = [ins](dictation::Focus f, int key, std::string_view text) { return ins->Insert(f, key, text); };
  dictation::SoundPaths sounds;
  sounds.StartHold = tmp + "/start.wav";
  sounds.Ready = tmp + "/ready.wav";
  svc.Sound = dictation::NewSounder(sounds);
  std::ofstream(tmp + "/start.wav") << "";
  std::ofstream(tmp + "/ready.wav") << "";
  svc.FocusCapturer = [ins] { return ins->CaptureFocus(); };
  svc.GestureKeycode = kKey;
  dictation::CommandQueue cmds(dictation::kCommandQueueSize);
  dictation::ResetQueue resets(dictation::kResetQueueSize);
  svc.ResetParser = &resets;
  dictation::Parser parser(300ms, 400ms);
  const base::Context ctx = base::Context::Background().WithCancel();
  std::thread runner([&] { svc.Run(ctx, cmds); });
  std::thread watcher([&] { (void)dictation::Watch(ctx, kKey, &parser, 400ms, cmds, resets); });
  struct Stop {
    std::function<void()> f;
    ~Stop() { f(); }
  } stop{[&] {
    ctx.Cancel();
    watcher.join();
    cmds.Close();
    runner.join();
    XCloseDisplay(ctl);
    std::filesystem::remove_all(tmp);
  }};

  auto key = [&](bool down) {
    XTestFakeKeyEvent(ctl, kKey, down, CurrentTime);
    XFlush(ctl);
  };
  // Until the tap answers; then out of the double-tap window.
  bool grabbed = false;
  for (int i = 0; i < 40 && !grabbed; ++i) {
    key(true);
    grabbed = cues.Next(500ms) == "start.wav";
    key(false);
  }
  if (!grabbed) return std::fprintf(stderr, "the key was never answered\n"), 1;
  std::this_thread::sleep_for(600ms);

  std::vector<double> total, recognition, rest, cue;
  // One round: the key held while the phrase plays, then let go. busy,
  // when given, says whether the meeting job is recognising; the round is
  // kept only when it was at key-up and still is at the paste. Empty when
  // the round failed (said on stderr).
  struct Round {
    double all, rec;
    bool kept;
  };
  auto round = [&](const std::function<bool()>& busy) -> std::optional<Round> {
    const auto down = Clock::now();
    key(true);
    if (cues.Next(5s) != "start.wav") return std::fprintf(stderr, "no start cue\n"), std::nullopt;
    cue.push_back(Ms(Clock::now() - down).count());
    if (base::Error err = (*pulse)->Play(PulseServer::kMicSink, pcm, kRate)) {
      return std::fprintf(stderr, "%s\n", err.message().c_str()), std::nullopt;
    }
    const bool busyAtUp = !busy || busy();
    const auto up = Clock::now();
    key(false);
    auto paste = windows.Next(60s);
    if (!paste) return std::fprintf(stderr, "nothing pasted\n"), std::nullopt;
    const bool busyAtPaste = !busy || busy();
    // The random-weight encoder reads nonsense; only the small models must
    // give the phrase back.
    if (!realistic && paste->text != kPhrase) std::fprintf(stderr, "pasted %s\n", paste->text.c_str());
    const Round r{Ms(paste->at - up).count(), double(recognitionNs.load()) / 1e6, busyAtUp && busyAtPaste};
    (void)cues.Next(5s);  // the outcome cue
    std::this_thread::sleep_for(600ms);
    return r;
  };
  auto keep = [&](const Round& r) {
    total.push_back(r.all);
    recognition.push_back(r.rec);
    rest.push_back(r.all - r.rec);
  };

  // Paired rounds beside the processing job of a long track.
  std::vector<double> besideTotal, besideRecognition, diffs, recognitionDiffs;
  double rssBefore = 0, rssDuring = 0;
  int pairsSkipped = 0;
  if (beside) {
    const std::string name = "2026-03-14_10-30_beef", dir = tmp + "/records/" + name;
    std::filesystem::create_directories(dir);
    asr::testing::WriteWav(dir + "/me.wav", asr::bench::speechLike(20 * 60));
    auto processor = std::make_shared<app::meetingProcessor>(
        app::meetingProcessor::Deps{.root = tmp + "/records", .modelDir = models});
    std::function<bool()> recognising = [&] { return stateOf(*processor).recognising; };
    auto chunkDone = [&] { return stateOf(*processor).chunkDone; };
    rssBefore = residentMiB();
    std::printf("pair  order          idle ms  beside ms  beside-idle ms\n");
    for (int i = 0; i < iterations; ++i) {
      const bool idleFirst = i % 2 == 0;
      std::optional<Round> idle, near;
      if (idleFirst && !(idle = round(nullptr))) return 1;
      if (jobless) {
        if (!(near = round(nullptr))) return 1;
      } else {
        // Every job starts from the track's first chunk: the chunks the
        // last one kept are dropped.
        std::filesystem::remove_all(dir + "/out");
        std::atomic<bool> ended{false};
        std::thread job([&] {
          app::LowerThreadPriority();
          (void)processor->Process(base::Context::Background(), name, 0);
          ended = true;
        });
        struct EndJob {
          std::function<void()> f;
          ~EndJob() { f(); }
        } endJob{[&] {
          // Cancel finds nothing to cancel until the job has begun.
          while (!ended) {
            processor->Cancel();
            std::this_thread::sleep_for(50ms);
          }
          job.join();
        }};
        const auto until = Clock::now() + 300s;
        while (!chunkDone() && Clock::now() < until) std::this_thread::sleep_for(50ms);
        if (chunkDone()) {
          rssDuring = std::max(rssDuring, residentMiB());
          if (!(near = round(recognising))) return 1;
        }
      }
      if (!idleFirst && !(idle = round(nullptr))) return 1;
      if (!near || !near->kept) {
        ++pairsSkipped;
        std::printf("%4d  %-12s  the job was not recognising: skipped\n", i + 1,
                    idleFirst ? "idle-first" : "beside-first");
        continue;
      }
      keep(*idle);
      besideTotal.push_back(near->all);
      besideRecognition.push_back(near->rec);
      diffs.push_back(near->all - idle->all);
      recognitionDiffs.push_back(near->rec - idle->rec);
      std::printf("%4d  %-12s %9.1f %10.1f %+15.1f\n", i + 1, idleFirst ? "idle-first" : "beside-first",
                  idle->all, near->all, diffs.back());
      std::fflush(stdout);
    }
  } else {
    for (int i = 0; i < iterations; ++i) {
      auto r = round(nullptr);
      if (!r) return 1;
      keep(*r);
    }
  }

  // Idle: the recogniser loaded, the tap waiting.
  std::this_thread::sleep_for(5s);
  const double cpu0 = cpuSeconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(30s);
  const double idleCpuPerMinute = (cpuSeconds() - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count() * 60;

  std::printf("models: %s, %d %s of 5 s\n",
              beside ? "cost-realistic encoder, prediction and joint networks"
                     : (realistic ? "cost-realistic encoder" : "small"),
              iterations, beside ? "pairs of phrases" : "phrases");
  if (total.empty()) return std::fprintf(stderr, "no round counted\n"), 1;
  app::bench::Header(28);
  auto row = [](const char* name, const std::vector<double>& v) { app::bench::Row(28, name, v); };
  if (beside) std::printf("idle (%zu rounds)\n", total.size());
  row("key-up -> pasted", total);
  row("  recognition", recognition);
  row("  everything else", rest);
  row("key-down -> start cue", cue);
  if (beside) {
    std::printf("%s (%zu rounds; %d pairs skipped)\n",
                jobless ? "the pairs' other idle round, no job started" : "beside the processing job",
                besideTotal.size(), pairsSkipped);
    row("key-up -> pasted", besideTotal);
    row("  recognition", besideRecognition);
    std::printf("beside - idle, per pair\n");
    row("key-up -> pasted", diffs);
    row("  recognition", recognitionDiffs);
    if (!jobless) {
      std::printf("resident memory: %.0f MiB before the job, %.0f MiB at most during it\n", rssBefore, rssDuring);
    }
  }
  std::printf("idle CPU: %.2f ms per minute\n", idleCpuPerMinute * 1000);

  return 0;
}

}  // namespace

int main() { return run(); }

// Dictation in a Wayland session as the user feels it: the real program
// under a headless sway (see app/test/sway_program.h), the key held through
// wtype's virtual keyboard for a 5 s phrase of eleven words, and the text
// arriving in foot's file through the paste.
//
//   key-up → text in the target   from wtype's exit (it exits right after
//                                  sending the release) until the whole
//                                  phrase is in the file, split into
//   recognition                    as the program logs it
//                                  (RECH_DICTATION_TIMES), and
//   everything else                sway's release binding and the
//                                  rechevik-key run it starts, the route,
//                                  the service, the microphone's stop, the
//                                  clipboard, the virtual keyboard's chord,
//                                  foot's read of the clipboard and cat's
//                                  write
//
// Models: the small generated ones.
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "app/bench/figures.h"
#include "app/test/sway_program.h"
#include "asr/test/test_audio.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

const char* const kPhrase = "мы обсудили план на следующую неделю и бюджет привет это тест";
constexpr const char* kBindings =
    "bindsym --no-repeat Alt_R exec KEY down\n"
    "bindsym --release Alt_R exec KEY up\n";
constexpr int kRounds = 10;

int run() {
  const std::string models = asr::testing::ModelsDir();
  if (!std::filesystem::exists(models + "/tones.txt")) {
    const std::string gen =
        "/usr/bin/python3 " + std::string(RECH_SOURCE_DIR) + "/src/asr/test/make_models.py " + models + " shape";
    if (std::system(gen.c_str()) != 0) return std::fprintf(stderr, "cannot build the models\n"), 1;
  }
  if (!platform::testing::Sway::Installed()) return std::fprintf(stderr, "sway is not installed\n"), 1;
  app::testing::SwayProgram p(models, kBindings, {{"RECH_DICTATION_TIMES", "1"}});
  if (!p.error().empty()) return std::fprintf(stderr, "%s\n", p.error().c_str()), 1;
  const auto pcm = asr::testing::ToS16(asr::testing::Synth(asr::testing::Say(kPhrase, 0.3), 5.0));

  const std::string loadBefore = app::bench::LoadAverage();
  app::bench::KeyUpRounds rounds;
  // Round 0 warms up and is not counted.
  for (int i = 0; i <= kRounds; ++i) {
    const size_t from = p.Typed().size();
    // Held for as long as wtype runs: longer than the start cue and the
    // phrase take.
    auto hold = p.sway().Start({"wtype", "-P", "Alt_R", "-s", "8000", "-p", "Alt_R"});
    if (!p.WaitForCues("pop-window-high-tone.wav", i + 1, 10s)) return std::fprintf(stderr, "no start cue\n"), 1;
    if (base::Error err = p.pulse().Play(record::testing::PulseServer::kMicSink, pcm, 16000)) {
      return std::fprintf(stderr, "%s\n", err.message().c_str()), 1;
    }
    hold->Wait();
    const auto up = Clock::now();
    const std::string typed = p.TypedAfter(from, std::string(kPhrase).size(), 60s);
    const auto arrived = Clock::now();
    if (typed != kPhrase) return std::fprintf(stderr, "typed \"%s\"\n%s", typed.c_str(), p.Log().c_str()), 1;
    if (!p.WaitForCues("soap-bubble-sound.wav", i + 1, 10s)) return std::fprintf(stderr, "no ready cue\n"), 1;
    if (!rounds.Add(i, Ms(arrived - up).count(), p.Log())) return std::fprintf(stderr, "no recognition time\n"), 1;
    std::this_thread::sleep_for(600ms);
  }
  rounds.Print(kRounds, loadBefore);
  return p.Stop() == 0 ? 0 : 1;
}

}  // namespace

int main() { return run(); }

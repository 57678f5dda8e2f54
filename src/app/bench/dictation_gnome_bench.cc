// Dictation in a GNOME Wayland session as the user feels it: the real
// program under a headless mutter (see app/test/gnome_program.h), a hold
// handed in by rechevik-key as GNOME's shortcut runs it, the same 5 s phrase
// of eleven words as the sway figure, and the text arriving in a GTK entry
// through mutter's RemoteDesktop session.
//
//   key-up → text in the target   from the key's release (a Shift let go
//                                  through a session of the bench's: the
//                                  hold's end is the user's next input)
//                                  until the whole phrase is in the entry,
//                                  split into
//   recognition                    as the program logs it
//                                  (RECH_DICTATION_TIMES), and
//   everything else                the idle monitor's report of the input,
//                                  the service, the microphone's stop, the
//                                  wait for the keys, the session, the
//                                  clipboard saved and set, the chord, the
//                                  entry's read and the clipboard put back
//
// Models: the small generated ones.
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "app/bench/figures.h"
#include "app/test/gnome_program.h"
#include "asr/test/test_audio.h"
#include "base/testing/files.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

const char* const kPhrase = "мы обсудили план на следующую неделю и бюджет привет это тест";
constexpr int kRounds = 10;

int run() {
  const std::string models = asr::testing::ModelsDir();
  if (!std::filesystem::exists(models + "/tones.txt")) {
    const std::string gen =
        "/usr/bin/python3 " + std::string(RECH_SOURCE_DIR) + "/src/asr/test/make_models.py " + models + " shape";
    if (std::system(gen.c_str()) != 0) return std::fprintf(stderr, "cannot build the models\n"), 1;
  }
  if (!platform::testing::Mutter::Installed()) return std::fprintf(stderr, "mutter is not installed\n"), 1;
  platform::testing::Mutter m;
  if (!m.error().empty()) return std::fprintf(stderr, "%s\n", m.error().c_str()), 1;
  record::testing::PulseServer::Options opts;
  opts.micRate = 16000;
  auto pulse = record::testing::PulseServer::Start(opts);
  if (!pulse) return std::fprintf(stderr, "%s\n", pulse.error().message().c_str()), 1;
  auto entry = m.StartEntry("entry");
  if (!entry) return std::fprintf(stderr, "the entry never took the focus\n"), 1;
  app::testing::GnomeProgram p(m, **pulse, "program", "ctrl+v", {{"RECH_DICTATION_TIMES", "1"}});
  if (!p.ready()) return std::fprintf(stderr, "%s", p.Log().c_str()), 1;
  const auto pcm = asr::testing::ToS16(asr::testing::Synth(asr::testing::Say(kPhrase, 0.3), 5.0));

  const std::string loadBefore = app::bench::LoadAverage();
  app::bench::KeyUpRounds rounds;
  std::string all;
  for (int i = 0; i <= kRounds; ++i) {
    if (p.Key("hold") != 0) return std::fprintf(stderr, "rechevik-key failed\n%s", p.Log().c_str()), 1;
    if (!p.WaitCues("pop-window-high-tone.wav", i + 1, 10s)) return std::fprintf(stderr, "no start cue\n"), 1;
    if (base::Error err = (*pulse)->Play(record::testing::PulseServer::kMicSink, pcm, 16000)) {
      return std::fprintf(stderr, "%s\n", err.message().c_str()), 1;
    }
    if (!platform::testing::Press({0xffe1})) return std::fprintf(stderr, "no key\n"), 1;
    const auto up = Clock::now();
    all += kPhrase;  // a held key's text comes with no space before it
    for (const auto until = up + 60s; base::testing::ReadText(m.home() + "/entry") != all;) {
      if (Clock::now() > until) return std::fprintf(stderr, "not typed\n%s", p.Log().c_str()), 1;
      std::this_thread::sleep_for(1ms);
    }
    const auto arrived = Clock::now();
    if (!p.WaitCues("soap-bubble-sound.wav", i + 1, 10s)) return std::fprintf(stderr, "no ready cue\n"), 1;
    if (!rounds.Add(i, Ms(arrived - up).count(), p.Log())) return std::fprintf(stderr, "no recognition time\n"), 1;
    std::this_thread::sleep_for(600ms);
  }
  rounds.Print(kRounds, loadBefore);
  return p.Stop() == 0 ? 0 : 1;
}

}  // namespace

int main() { return run(); }

// Dictation end to end, as the program starts it: a private X server and a
// private PulseAudio server, the dictation key pressed through XTest, the
// microphone fed with the recognition test input (tones the small test
// models read as words; for hands-free dictation laid over synthesised
// speech that the real Silero detector hears), a window of the test's own
// that pastes the way applications do (it asks the clipboard owner when it
// sees Ctrl+V), and a stand-in player on PATH that reports each cue sound.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/dictation.h"
#include "app/shell.h"
#include "asr/engine.h"
#include "asr/test/test_audio.h"
#include "base/queue.h"
#include "base/testing/files.h"
#include "config/config.h"
#include "diarize/diarize.h"
#include "platform/testing/xvfb.h"
#include "platform/x11/clipboard.h"
#include "record/test/pulse_fixture.h"
#include "transcript/process.h"

// Last: Xlib's macros clash with names above.
#include "app/test/dictation_desk.h"
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace app {
namespace {

using namespace std::chrono_literals;
using asr::testing::Say;
using asr::testing::Synth;
using record::testing::PulseServer;
using testing::CueLog;
using testing::PasteWindows;

constexpr int kKey = 108;
constexpr int kRate = 16000;

// Synthesised speech kept above 500 Hz (two passes of a second-order
// high-pass), so that its low harmonics do not read as the test models'
// lowest tone-words; the voice detector still hears speech in it.
std::vector<float> highPassed(std::vector<float> x) {
  for (int pass = 0; pass < 2; ++pass) {
    const double w0 = 2 * M_PI * 500.0 / kRate, c = std::cos(w0), alpha = std::sin(w0) / (2 * 0.7071);
    const double b0 = (1 + c) / 2, b1 = -(1 + c), b2 = (1 + c) / 2, a0 = 1 + alpha, a1 = -2 * c, a2 = 1 - alpha;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (float& v : x) {
      const double y = (b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2) / a0;
      x2 = x1, x1 = v, y2 = y1, y1 = y;
      v = static_cast<float>(y);
    }
  }
  return x;
}

// Speech of `seconds`, fading out over its last 20 ms.
std::vector<float> cut(std::vector<float> speech, double seconds) {
  speech.resize(std::min(speech.size(), static_cast<size_t>(seconds * kRate)));
  const size_t fade = std::min<size_t>(320, speech.size());
  for (size_t i = 0; i < fade; ++i) speech[speech.size() - 1 - i] *= static_cast<float>(i) / fade;
  return speech;
}

// Two phrases with a pause between them: each is spoken speech with the
// words' tones laid over it, the speech ending soon after the last word. The
// tones are kept below the speech so that the detector hears a voice, and a
// little steady noise flattens the speech for the recogniser.
std::vector<float> twoSpokenPhrases() {
  auto p1 = cut(highPassed(base::testing::ReadFloats(std::string(SPEECH_DIR) + "/phrase1.f32")), 1.8);
  auto p2 = cut(highPassed(base::testing::ReadFloats(std::string(SPEECH_DIR) + "/phrase2.f32")), 1.7);
  std::vector<asr::testing::Word> words = Say("привет это тест", 1.2);
  for (auto& w : Say("бюджет идея", 4.8)) words.push_back(w);
  std::vector<float> pcm = Synth(words, 7.0);
  for (float& v : pcm) v *= 0.5f;
  float peak = 0;
  for (float v : p1) peak = std::max(peak, std::fabs(v));
  const size_t at1 = kRate / 2, at2 = 4 * kRate;
  for (size_t i = 0; i < p1.size(); ++i) pcm[at1 + i] += 0.5f * p1[i] / peak;
  for (size_t i = 0; i < p2.size(); ++i) pcm[at2 + i] += 0.5f * p2[i] / peak;
  uint32_t x = 12345;
  for (float& v : pcm) {
    x = x * 1664525u + 1013904223u;
    v += 0.025f * (static_cast<float>(x >> 8) / float(1 << 24) * 2 - 1);
  }
  return pcm;
}

constexpr const char* kStartCue = "pop-window-high-tone.wav";
constexpr const char* kContinuousCue = "pending-notification.wav";
constexpr const char* kReadyCue = "soap-bubble-sound.wav";
constexpr const char* kBufferCue = "system-message-notification.wav";
constexpr const char* kEndCue = "completed-status-alert-notification-2.wav";

class DictationEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new base::testing::TempDir;
    x_ = new platform::testing::Xvfb;
    ASSERT_FALSE(x_->display().empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", x_->display().c_str(), 1);
    PulseServer::Options opts;
    opts.micRate = kRate;
    auto pulse = PulseServer::Start(opts);
    ASSERT_TRUE(pulse) << pulse.error().message();
    pulse_ = std::move(*pulse).release();
    pulse_->UseInThisProcess();
    cues_ = new CueLog(tmp_->path());
    windows_ = new PasteWindows(x_->display());
    ctl_ = XOpenDisplay(x_->display().c_str());

    // Every run opens and closes the speech toolkit; kept loaded here, what
    // it keeps for the whole process is reported against it (and
    // suppressed) rather than against an unloaded module.
    static void* keep = ::dlopen((std::string(RECH_BINARY_DIR) + "/lib/libsherpa-onnx-c-api.so").c_str(),
                                 RTLD_NOW | RTLD_LOCAL);
    (void)keep;
    // The models: the small recognition models, and the Silero detector
    // from the npm package in a models folder of the test's own.
    asr::SetORTLibOverride(std::string(RECH_BINARY_DIR) + "/lib/libonnxruntime.so");
    const std::string models = *tmp_ / "models";
    std::filesystem::create_directories(models);
    std::filesystem::create_symlink(std::string(SILERO_DIR) + "/silero_vad_v5.onnx", models + "/silero_vad.onnx");
    transcript::SetModelDir(asr::testing::ModelsDir());
    diarize::SetDir(models);

    auto cfg = config::defaults(tmp_->path());
    ASSERT_TRUE(cfg) << cfg.error().message();
    key_ = startDictation(*cfg);
    ASSERT_TRUE(dictationCancel);
    ASSERT_TRUE(key_);
  }
  static void TearDownTestSuite() {
    if (dictationCancel) dictationCancel();
    if (ctl_) XCloseDisplay(ctl_);
    delete windows_;
    delete cues_;
    delete pulse_;
    delete x_;
    delete tmp_;
  }

  void SetUp() override {
    ASSERT_NE(ctl_, nullptr);
    Focus(windows_->a);
    WaitForGrab();
  }

  static void Key(bool down) {
    XTestFakeKeyEvent(ctl_, kKey, down, CurrentTime);
    XSync(ctl_, False);
  }
  static void Focus(Window w) {
    XSetInputFocus(ctl_, w, RevertToNone, CurrentTime);
    XSync(ctl_, False);
  }
  // Taps the key until the start cue answers: the key tap is listening.
  // A tap is dropped silently; the double-tap window is let pass.
  static void WaitForGrab() {
    if (grabbed_) return;
    for (int i = 0; i < 40 && !grabbed_; ++i) {
      Key(true);
      grabbed_ = cues_->Next(500ms) == kStartCue;
      Key(false);
      // A loaded machine may answer late; waiting for that also lets the
      // double-tap window pass before the next press.
      if (!grabbed_) grabbed_ = cues_->Next(600ms) == kStartCue;
    }
    ASSERT_TRUE(grabbed_) << "the dictation key was never answered";
    // The press that found the grab lasted until its cue came: on a loaded
    // machine, long enough to count as a hold, whose empty recording ends
    // with cues of its own. They are let pass.
    for (auto until = std::chrono::steady_clock::now() + 30s;
         !cues_->Quiet(600ms) && std::chrono::steady_clock::now() < until;) {
    }
    ASSERT_TRUE(cues_->Quiet(600ms));
  }
  static std::string Clipboard() {
    auto got = platform::x11::ReadOnce(x_->display(), "UTF8_STRING");
    return got ? *got : "<" + got.error().message() + ">";
  }
  static void Speak(const std::vector<float>& pcm) {
    ASSERT_FALSE(pulse_->Play(PulseServer::kMicSink, asr::testing::ToS16(pcm), kRate));
  }

  static base::testing::TempDir* tmp_;
  static platform::testing::Xvfb* x_;
  static PulseServer* pulse_;
  static CueLog* cues_;
  static PasteWindows* windows_;
  static Display* ctl_;
  static bool grabbed_;
  static std::shared_ptr<dictation::KeyFeed> key_;
};

base::testing::TempDir* DictationEndToEnd::tmp_ = nullptr;
platform::testing::Xvfb* DictationEndToEnd::x_ = nullptr;
PulseServer* DictationEndToEnd::pulse_ = nullptr;
CueLog* DictationEndToEnd::cues_ = nullptr;
PasteWindows* DictationEndToEnd::windows_ = nullptr;
Display* DictationEndToEnd::ctl_ = nullptr;
bool DictationEndToEnd::grabbed_ = false;
std::shared_ptr<dictation::KeyFeed> DictationEndToEnd::key_;

TEST_F(DictationEndToEnd, HoldToTalkPastesIntoTheFocusedWindow) {
  Key(true);
  EXPECT_EQ(cues_->Next(5s), kStartCue);
  Speak(Synth(Say("привет это тест", 0.3), 1.6));
  Key(false);
  auto paste = windows_->Next(30s);
  ASSERT_TRUE(paste);
  EXPECT_EQ(paste->window, windows_->a);
  EXPECT_EQ(paste->text, "привет это тест");
  EXPECT_EQ(cues_->Next(5s), kReadyCue);
  EXPECT_EQ(Clipboard(), "привет это тест");
}

TEST_F(DictationEndToEnd, FocusMovedLeavesTheTextInTheClipboardOnly) {
  Key(true);
  EXPECT_EQ(cues_->Next(5s), kStartCue);
  Speak(Synth(Say("бюджет идея", 0.3), 1.2));
  Focus(windows_->b);
  Key(false);
  EXPECT_EQ(cues_->Next(30s), kBufferCue);
  EXPECT_FALSE(windows_->Next(100ms)) << "nothing is pasted anywhere";
  EXPECT_EQ(Clipboard(), "бюджет идея");
}

TEST_F(DictationEndToEnd, DoubleTapDictatesPhraseByPhrase) {
  // The first press starts a hold; the quick second press makes it hands-free.
  Key(true), Key(false), Key(true), Key(false);
  // The hold's start cue may be cut off by the hands-free one before the
  // player said anything.
  std::string cue = cues_->Next(5s);
  if (cue == kStartCue) cue = cues_->Next(5s);
  EXPECT_EQ(cue, kContinuousCue);
  // Each phrase is pasted when its pause ends, without a stop.
  auto player = pulse_->StartPlaying(PulseServer::kMicSink, asr::testing::ToS16(twoSpokenPhrases()), kRate);
  ASSERT_TRUE(player) << player.error().message();
  auto first = windows_->Next(30s);
  auto second = windows_->Next(30s);
  EXPECT_FALSE(pulse_->WaitPlayer(*player));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "привет это тест");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->text, " бюджет идея");
  // A double tap ends it; the whole text is left in the clipboard.
  Key(true), Key(false), Key(true), Key(false);
  EXPECT_EQ(cues_->Next(10s), kReadyCue);
  EXPECT_EQ(cues_->Next(5s), kEndCue);
  EXPECT_EQ(Clipboard(), "привет это тест бюджет идея");
  EXPECT_FALSE(windows_->Next(100ms));
}

// The desktop's own bindings (rechevik-key) reach the same gestures while
// the X key tap runs, as on a Wayland desktop with XWayland: press and
// release bindings hold to talk, and a press-only shortcut toggles.
TEST_F(DictationEndToEnd, KeyFromTheDesktopsBindingsPastesToo) {
  struct Case {
    const char* name;
    dictation::KeyEdge first, second;
    const char* words;
  } cases[] = {
      {"down and up", dictation::KeyEdge::down, dictation::KeyEdge::up, "привет это тест"},
      {"toggle twice", dictation::KeyEdge::toggle, dictation::KeyEdge::toggle, "бюджет идея"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(key_->Deliver(c.first).ok());
    EXPECT_EQ(cues_->Next(5s), kStartCue);
    Speak(Synth(Say(c.words, 0.3), 1.6));
    ASSERT_TRUE(key_->Deliver(c.second).ok());
    auto paste = windows_->Next(30s);
    ASSERT_TRUE(paste);
    EXPECT_EQ(paste->window, windows_->a);
    EXPECT_EQ(paste->text, c.words);
    EXPECT_EQ(cues_->Next(5s), kReadyCue);
    // Let the click window pass before the next gesture.
    ASSERT_TRUE(cues_->Quiet(600ms));
  }
}

}  // namespace
}  // namespace app

// The dictation service: gesture commands in, microphone captures out,
// each finished capture recognised and its text inserted into the window
// that had the focus, every step confirmed by a cue sound.
//
// Push-to-talk records until the key comes up and recognises the whole
// capture. Hands-free (auto-)dictation cuts the stream at the user's pauses
// and inserts phrase by phrase while the user goes on speaking; at the stop
// the rest is inserted and the whole run's text is left in the clipboard.
//
// Every collaborator is a function, so the service runs without a desktop,
// a microphone or a recogniser in tests. Recognition and insertion never
// run on the Run task: new commands are answered while earlier captures are
// still being recognised.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "dictation/gesture.h"
#include "dictation/insert.h"
#include "dictation/sound.h"
#include "dictation/tap.h"

namespace dictation {

using Samples = std::vector<float>;  // 16 kHz mono

// One finished recording. A microphone that failed part-way leaves both the
// samples recorded until then and the reason.
struct pcmResult {
  Samples pcm;
  base::Error err;
};

// Records the microphone until ctx ends (or the microphone fails).
using Recorder = std::function<pcmResult(const base::Context& ctx, const std::string& micOverride)>;
// Recognises samples into one text.
using Transcriber = std::function<base::Result<std::string>(const base::Context& ctx, std::span<const float> pcm)>;
// Puts text into the focused window.
using Inserter = std::function<Inserted(Focus focus, int gestureKeycode, std::string_view text)>;
// The window in front now.
using FocusCapturer = std::function<base::Result<Focus>()>;
// Writes text to the clipboard without pasting.
using BufferWriter = std::function<base::Error(std::string_view text)>;

using OnChunk = std::function<void(Samples chunk)>;
using OnSpeaking = std::function<void(bool speaking)>;
// Records until ctx ends, handing each phrase to onChunk the moment a pause
// ends it and telling onSpeaking (may be empty) after every block whether
// the user speaks; returns the speech still pending at the end as the tail.
// maxChunk > 0 forces a phrase boundary after that long without one.
using ChunkRecorder = std::function<pcmResult(const base::Context& ctx, const std::string& micOverride,
                                              Duration maxChunk, const OnChunk& onChunk,
                                              const OnSpeaking& onSpeaking)>;

// How long the service waits for a cancelled recorder to hand over.
inline constexpr Duration doneWaitTimeout = std::chrono::seconds(5);
inline constexpr size_t finalizeQueueSize = 8;
inline constexpr size_t autoQueueSize = 8;

// The text of one auto-dictation run so far. Touched only by the
// auto-dictation worker.
struct autoSession {
  std::string text;                     // everything inserted or attempted, in order
  char32_t lastRune = 0;                // the last code point of text
  InsertResult lastResult = InsertFailed;  // of the latest insertion
};

class Service {
 public:
  // Set once before Run and only read afterwards. Recorder, Transcriber and
  // Insert are required; the others may be empty.
  ::dictation::Recorder Recorder;
  ::dictation::Transcriber Transcriber;
  Inserter Insert;
  Sounder Sound;
  ::dictation::FocusCapturer FocusCapturer;
  // Empty: hands-free dictation records with Recorder and recognises the
  // whole capture at the stop.
  ::dictation::ChunkRecorder ChunkRecorder;
  BufferWriter WriteBuffer;  // the whole run's text at the end of auto-dictation
  int GestureKeycode = 0;
  ResetQueue* ResetParser = nullptr;  // asks the key tap to reset its parser
  std::string MicOverride;
  // Longest push-to-talk or plain hands-free capture (<= 0: no limit); in
  // auto-dictation the longest phrase before a boundary is forced.
  Duration MaxDuration{};
  Duration MetronomeInterval{};  // <= 0: no metronome
  Duration DoneWaitTimeout = doneWaitTimeout;

  // Answers commands until ctx ends or cmds is closed. On the way out the
  // capture under way is dropped, a running auto-dictation is abandoned,
  // and every recognition already queued is finished before it returns.
  void Run(const base::Context& ctx, CommandQueue& cmds) const;

  // Building blocks of Run, for tests. Both run only on the auto-dictation
  // worker, one at a time.
  void finalizeAutoChunk(autoSession& sess, std::span<const float> samples,
                         const std::function<bool()>& abandoned) const;
  void finishAutoDictation(autoSession& sess, std::span<const float> tail) const;
  // Recognises and inserts one push-to-talk or plain hands-free capture.
  void finalize(const pcmResult& res, Focus focus, bool continuous) const;

 private:
  friend class serviceRun;

  void play(SoundKind kind) const;
  void playOutcome(SoundKind kind, bool continuous) const;
  void discard(bool continuous) const { playOutcome(SoundKind::SoundEmpty, continuous); }
  void requestParserReset() const;
  Focus focusNow() const;
  // Inserts one phrase of a run with the leading-space rule; `what` names
  // the phrase in the log ("куска", "хвоста").
  void insertPhrase(autoSession& sess, const std::string& text, std::string_view what) const;
};

// Continuous dictation without phrase cutting: one recording with plain,
// recognised at the stop; maxChunk ends it. The user counts as speaking
// throughout, so a metronome never ticks.
ChunkRecorder FallbackChunkRecorder(Recorder plain);

// The phrase-cutting recorder when the voice detector could be prepared
// (vadErr empty); otherwise, after a log line naming modelPath, the
// fallback over plain.
ChunkRecorder NewChunkRecorder(const base::Error& vadErr, const std::string& modelPath, ChunkRecorder real,
                               Recorder plain);

// Code points of UTF-8 text (what the log lines count).
size_t runeCount(std::string_view text);

}  // namespace dictation

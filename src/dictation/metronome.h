// A tick at a fixed period while the user is silent during auto-dictation.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "base/context.h"
#include "dictation/gesture.h"

namespace dictation {

class Metronome {
 public:
  // Ticks every `interval` until Close or the end of ctx, calling `tick`
  // (on the metronome's own thread) only while not speaking. Speaking is
  // assumed until the first report of silence. An interval of 0 or less
  // makes a metronome that never ticks and whose operations do nothing.
  Metronome(const base::Context& ctx, Duration interval, std::function<void()> tick);
  ~Metronome() { Close(); }
  Metronome(const Metronome&) = delete;
  Metronome& operator=(const Metronome&) = delete;

  // Any thread; called by the capture after every audio frame.
  void SetSpeaking(bool speaking) { speaking_.store(speaking, std::memory_order_relaxed); }
  // Stops the ticks and waits until the last one has returned. Idempotent.
  // REQUIRES: not called from inside `tick`.
  void Close();

 private:
  void run(Duration interval);

  std::atomic<bool> speaking_{true};
  std::function<void()> tick_;
  base::Context stop_;
  std::thread thread_;
};

}  // namespace dictation

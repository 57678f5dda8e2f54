// A private PulseAudio server for tests and benchmarks.
//
// Start() runs Debian's `pulseaudio` in the foreground with its own runtime,
// state and home folders under a fresh temporary folder, a native-protocol
// socket there (anonymous access), and two null sinks:
//   "speakers" — the default sink; its monitor is what the computer plays
//                ("system audio"),
//   "micsink"  — its monitor "micsink.monitor" is the default source, so
//                whatever a test plays into "micsink" is what the
//                microphone hears.
// The destructor stops the daemon and removes the folder.
//
// Clients in this process find the server through PULSE_SERVER, which
// UseInThisProcess() sets; call it before any thread uses libpulse.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace record::testing {

class PulseServer {
 public:
  struct Options {
    int speakerRate = 48000;
    int speakerChannels = 2;
    int micRate = 44100;
  };

  static base::Result<std::unique_ptr<PulseServer>> Start(Options opts);
  static base::Result<std::unique_ptr<PulseServer>> Start() { return Start(Options{}); }
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // "unix:<socket path>".
  const std::string& Address() const { return address_; }
  void UseInThisProcess() const;
  // A server address where nothing listens, for "no server" cases.
  std::string DeadAddress() const;

  // Runs pactl against this server; returns its standard output.
  base::Result<std::string> Pactl(const std::vector<std::string>& args) const;

  // (Re)creates the microphone sink and makes its monitor the default
  // source. Start() has already done it once.
  base::Error LoadMic();
  // Removes the microphone sink, so its monitor source disappears.
  base::Error UnloadMic();
  static constexpr const char* kMicSink = "micsink";
  static constexpr const char* kMicSource = "micsink.monitor";
  static constexpr const char* kSpeakers = "speakers";

  // Plays signed 16-bit mono samples at `rate` into `sink` through pacat.
  // Play blocks until the audio has been played; StartPlaying returns the
  // player's process (reap it with WaitPlayer).
  base::Error Play(const std::string& sink, const std::vector<int16_t>& pcm, int rate) const;
  base::Result<pid_t> StartPlaying(const std::string& sink, const std::vector<int16_t>& pcm,
                                   int rate) const;
  base::Error WaitPlayer(pid_t pid) const;

  // Says `text` in Russian into `sink` (espeak-ng, then paplay); blocks
  // until it has been played.
  base::Error Speak(const std::string& sink, const std::string& text) const;

  const std::string& Dir() const { return dir_; }

 private:
  PulseServer() = default;
  std::vector<std::string> ChildEnv() const;

  // Keeps a sink rendering with a small latency (see the .cc).
  base::Result<pid_t> StartKeeper(const std::string& sink, int rate) const;
  static void StopProcess(pid_t& pid);

  std::string dir_;
  std::string address_;
  std::string socket_;
  pid_t daemon_ = -1;
  int micModule_ = -1;
  pid_t speakerKeeper_ = -1;
  pid_t micKeeper_ = -1;
  Options opts_;
  mutable int playCount_ = 0;
};

// Busy processes at normal priority competing for the processors while
// they live: each is a shell spinning in an empty loop.
class CpuHogs {
 public:
  static base::Result<std::unique_ptr<CpuHogs>> Start(int count);
  ~CpuHogs();  // kills and reaps them
  CpuHogs(const CpuHogs&) = delete;
  CpuHogs& operator=(const CpuHogs&) = delete;

 private:
  CpuHogs() = default;
  std::vector<pid_t> pids_;
};

// A sine tone of `seconds` at `rate` with peak amplitude `amp` (0..32767).
std::vector<int16_t> Tone(double hz, double seconds, int rate, int amp);

}  // namespace record::testing

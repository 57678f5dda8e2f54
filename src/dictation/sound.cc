/*
 * Turns config into one sound file per cue kind and plays each cue through an external player
 * process. NewSounder builds a shared SounderState that its returned closure owns. Start kinds go
 * to StartLane, which kills the previous start sound and launches the new one at once. Every other
 * kind is queued in FinalQueue, whose own thread plays the paths one after another. A missing file
 * or a player that fails to start is logged and skipped.
 */
#include "dictation/sound.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/queue.h"
#include "platform/command.h"

namespace dictation {

SoundPaths SoundPathsFrom(const config::Config& cfg) {
  // Positional initialisation: the fields must stay in SoundPaths' declaration order.
  return {cfg.SoundDictationStartHold,     cfg.SoundDictationStartContinuous, cfg.SoundDictationReady,
          cfg.SoundDictationBufferOnly,    cfg.SoundDictationContinuousEnd,   cfg.SoundDictationEmpty,
          cfg.SoundDictationMetronome};
}

namespace {

// One player process for `path`, or none after a log line.
std::shared_ptr<platform::Child> startPlayback(const std::string& player, const std::string& path) {
  struct stat st;
  // Checking the file first gives a log line naming the path, rather than only an error from the
  // player.
  if (::stat(path.c_str(), &st) != 0) {
    base::Logf("звук: файл не найден: {}: {}", path, base::PathError("stat", path, errno));
    return nullptr;
  }
  auto child = platform::StartCommand({player, path});
  if (!child) {
    base::Logf("звук: звук не запустился: {}: {}", path, child.error());
    return nullptr;
  }
  return *child;
}

void waitInBackground(std::shared_ptr<platform::Child> child) {
  // The detached thread owns a shared_ptr, so the Child lives until Wait returns, even after
  // StartLane replaces cmd_.
  std::thread([child = std::move(child)] { (void)child->Wait(); }).detach();
}

// Start sounds must be immediate: a new one kills the one still playing
// rather than waiting for it.
class StartLane {
 public:
  void play(const std::string& player, const std::string& path) {
    std::lock_guard<std::mutex> l(mu_);
    if (cmd_) cmd_->Kill();
    cmd_ = startPlayback(player, path);
    if (cmd_) waitInBackground(cmd_);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<platform::Child> cmd_;
};

// Outcome sounds must all be heard, in order and one at a time.
class FinalQueue {
 public:
  explicit FinalQueue(std::string player) : player_(std::move(player)), worker_([this] { run(); }) {}
  ~FinalQueue() {
    queue_.Close();
    worker_.join();
  }

  void enqueue(std::string path) {
    // TryPut never blocks the caller; once soundQueueSize (8) paths are waiting, further ones are
    // dropped.
    if (!queue_.TryPut(path)) base::Logf("звук: очередь переполнена, файл пропущен: {}", path);
  }

 private:
  void run() {
    std::string path;
    while (queue_.Take(path) == base::TakeStatus::kOk) {
      // Waiting for each player before taking the next path keeps outcome sounds from overlapping.
      if (auto child = startPlayback(player_, path)) (void)child->Wait();
    }
  }

  const std::string player_;
  base::Queue<std::string> queue_{soundQueueSize};
  std::thread worker_;  // last: it uses the members above
};

struct SounderState {
  // Members initialise in declaration order, so startPlayer copies player before final moves it
  // away.
  SounderState(SoundPaths p, std::string player) : paths(std::move(p)), startPlayer(player), final(std::move(player)) {}
  const SoundPaths paths;
  const std::string startPlayer;
  StartLane start;
  FinalQueue final;
};

const std::string* pathFor(const SoundPaths& p, SoundKind k) {
  switch (k) {
    case SoundKind::SoundStart: return &p.StartHold;
    case SoundKind::SoundStartContinuous: return &p.StartContinuous;
    case SoundKind::SoundReady: return &p.Ready;
    case SoundKind::SoundBufferOnly: return &p.BufferOnly;
    case SoundKind::SoundContinuousEnd: return &p.ContinuousEnd;
    case SoundKind::SoundEmpty: return &p.Empty;
    case SoundKind::SoundMetronome: return &p.MetronomeTick;
  }
  return nullptr;
}

}  // namespace

Sounder NewSounder(SoundPaths paths, std::string player) {
  auto st = std::make_shared<SounderState>(std::move(paths), std::move(player));
  // The closure's copies share st; when the last one goes, ~FinalQueue closes the queue and joins
  // its thread.
  return [st](SoundKind kind) {
    const std::string* path = pathFor(st->paths, kind);
    // An empty path, or a kind pathFor does not know, plays nothing.
    if (!path || path->empty()) return;
    if (kind == SoundKind::SoundStart || kind == SoundKind::SoundStartContinuous) {
      st->start.play(st->startPlayer, *path);
    } else {
      st->final.enqueue(*path);
    }
  };
}

void PlayFile(const std::string& path, const std::string& player) {
  if (path.empty()) return;
  if (auto child = startPlayback(player, path)) waitInBackground(std::move(child));
}

}  // namespace dictation

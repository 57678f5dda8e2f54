// Cue sounds. Dictation happens while the user looks at another
// application, so every step is confirmed by a short sound, played by an
// external player, one process per sound.
//
// Two lanes: start sounds begin at once and cut off the previous start
// sound; every other sound goes through a queue of 8 played one at a time,
// in order, never overlapping. Neither lane blocks the caller.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "config/config.h"
#include "platform/player.h"

namespace dictation {

enum class SoundKind {
  SoundStart = 0,            // start lane
  SoundStartContinuous = 1,  // start lane
  SoundReady = 2,
  SoundBufferOnly = 3,
  SoundContinuousEnd = 4,
  SoundEmpty = 5,
  SoundMetronome = 6,
};

// One file per kind, in the order of the kinds; an empty path silences its
// kind.
struct SoundPaths {
  std::string StartHold;
  std::string StartContinuous;
  std::string Ready;
  std::string BufferOnly;
  std::string ContinuousEnd;
  std::string Empty;
  std::string MetronomeTick;
};

SoundPaths SoundPathsFrom(const config::Config& cfg);

// The dictation service's only view of sound. Any thread.
using Sounder = std::function<void(SoundKind)>;

inline constexpr size_t soundQueueSize = 8;

// A start lane and a final queue with its player task of its own. Dropping
// the last copy of the Sounder waits for the sounds still queued.
// The player is platform::Player() unless given.
Sounder NewSounder(SoundPaths paths, std::string player = platform::Player());

// Plays one file in the background (the program-start sound); an empty
// path plays nothing.
void PlayFile(const std::string& path, const std::string& player = platform::Player());

}  // namespace dictation

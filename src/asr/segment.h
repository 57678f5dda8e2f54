// Recognised text with its place on the audio's time line.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace asr {

struct Segment {
  std::chrono::nanoseconds Start{};  // from the start of the audio given to the call
  std::chrono::nanoseconds End{};
  std::string Text;                  // words separated by single spaces, trimmed
  std::optional<int> Speaker;        // set only for text recognised per diarization turn
  bool operator==(const Segment&) const = default;
};

// A diarization turn to recognise on its own.
struct Turn {
  std::chrono::nanoseconds Start{};
  std::chrono::nanoseconds End{};
  int Speaker = 0;
};

}  // namespace asr

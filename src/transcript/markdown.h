// transcript.md: the meeting's title, the notes a person took during the
// meeting (notes.tsv of the meeting folder) and the merged conversation, one
// time-stamped line per speaker turn with every note placed at the moment it
// was taken.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace transcript {

// One line of the merged conversation.
struct replica {
  std::chrono::nanoseconds start{};  // from the start of the recording
  std::chrono::nanoseconds end{};
  std::string who;  // speaker label
  std::string text;
  // The remote speaker's number as its label shows it ("Собеседник 2" is
  // 2); absent for "Я" and "Собеседники".
  std::optional<int> speaker = std::nullopt;
  bool operator==(const replica&) const = default;
};

// A note from notes.tsv: seconds from the start of the recording.
struct note {
  double sec = 0;
  std::string text;
  bool operator==(const note&) const = default;
};

// The notes of a notes.tsv text: one "seconds<TAB>text" per line (the first
// tab separates; trailing carriage returns dropped). Lines without a tab,
// with a blank text or with a seconds value that is not a plain finite
// decimal number are skipped. Sorted by seconds, stable.
std::vector<note> parseNotes(std::string_view content);

// folder/notes.tsv parsed; a missing or unreadable file, or anything but a
// regular file (a link included), gives no notes.
std::vector<note> loadNotes(const std::string& folder);

// "MM:SS" of the whole seconds (truncated, never negative); minutes are not
// wrapped into hours.
std::string formatTS(double secs);

// The whole document. Texts go in as they are; only the speaker's name,
// which a person typed, is escaped where Markdown would read it as markup.
std::string renderMD(const std::string& title, const std::vector<replica>& replicas,
                     const std::vector<note>& notes);

}  // namespace transcript

// What a search across meetings answers.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace search {

// Matched characters of a text: [from, to) in code points.
struct Mark {
  size_t from = 0;
  size_t to = 0;
  bool operator==(const Mark&) const = default;
};

// One row of a meeting's dialogue that holds query words.
struct Hit {
  double start = 0;  // seconds from the start of the recording
  std::string who;   // the label as shown, speaker names applied
  std::string text;
  std::vector<Mark> marks;
  bool note = false;  // a note taken during the meeting, not a row
  bool operator==(const Hit&) const = default;
};

struct Found {
  std::string name;       // the folder name
  std::string humanName;  // the manifest's human name, else the folder name
  std::string date;       // "2024-05-17T14:30" from the folder name, or ""
  std::vector<Hit> hits;  // at most hitsPerMeeting, in time order
  bool operator==(const Found&) const = default;
};

inline constexpr size_t hitsPerMeeting = 5;
inline constexpr size_t maxFound = 50;        // newest meetings answered
inline constexpr size_t maxQueryChars = 200;  // code points
inline constexpr size_t maxQueryWords = 16;

}  // namespace search

// Joining the texts of overlapping chunks: words heard in both copies of an
// overlap are kept once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "asr/segment.h"

namespace asr {

inline constexpr int stitchWindowWords = 12;
inline constexpr std::chrono::seconds maxOverlapDuration{2};

struct wordTok {
  std::string raw;
  std::string norm;  // lower case, outer punctuation removed
};

std::string normalizeWord(std::string_view w);
std::vector<wordTok> tokenizeText(std::string_view text);

struct Anchor {
  int ai = -1;  // index in the tail
  int bj = -1;  // index in the head
  int length = 0;
};
// The longest run of equal words between the end of one text and the start
// of the next; ties go to the latest tail position, then the earliest head
// position. Length 0 when nothing matches.
Anchor findAnchor(const std::vector<wordTok>& tail, const std::vector<wordTok>& head);

// prev is the last segment of one chunk, next the first of the following
// chunk. Ends prev where next starts and, when a run of words appears in
// both, cuts it from next. Returns next's (possibly shortened) text.
std::string stitch(Segment& prev, Segment& next);

}  // namespace asr

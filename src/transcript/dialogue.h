// out/dialogue.json: the merged conversation of a meeting as data, and
// everything rendered from it.
//
// Processing writes the rows exactly as they go into transcript.md; every
// later rendering (named speakers, subtitles, plain text) reads them back,
// so no rendering ever runs recognition again. Speaker names live in the
// meeting's manifest and replace the "Собеседник N" labels when rendering.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "transcript/markdown.h"

namespace transcript {

inline constexpr char dialogueFile[] = "out/dialogue.json";

// A folder processed before the dialogue was kept, or never processed.
extern const base::Error ErrNoDialogue;   // "у встречи нет out/dialogue.json — разберите её заново"
extern const base::Error ErrBadDialogue;  // "out/dialogue.json повреждён — разберите встречу заново"

// Names the user gave to remote speakers, by the number their label shows.
using SpeakerNames = std::map<int, std::string>;

// Compact JSON: {"rows":[{"start":s,"end":s,"who":label,"speaker":n,"text":t}]}
// with "speaker" left out when the row has none; no trailing newline.
base::Result<std::string> encodeDialogue(const std::vector<replica>& rows);
// The rows of such a text; ErrBadDialogue when it is not one.
base::Result<std::vector<replica>> parseDialogue(std::string_view json);
// folder/out/dialogue.json read and parsed: ErrNoDialogue when it is
// missing, ErrBadDialogue when it is not a regular file or does not parse.
base::Result<std::vector<replica>> readDialogue(const std::string& folder);

// The rows as shown: a named speaker's label replaced by the name.
std::vector<replica> withNames(std::vector<replica> rows, const SpeakerNames& names);

// One subtitle cue: a part of one row, at most two lines.
struct cue {
  std::chrono::nanoseconds start{};
  std::chrono::nanoseconds end{};
  std::string who;
  std::vector<std::string> lines;
  bool operator==(const cue&) const = default;
};

inline constexpr size_t cueLineChars = 42;  // code points, the label prefix included
inline constexpr size_t cueLines = 2;
inline constexpr std::chrono::seconds cueLongest{7};

// Cuts every row into cues of at most two lines of about cueLineChars
// (broken at spaces; a longer word stands on a line of its own) and at most
// cueLongest, sharing the row's time among its cues by their length. The
// first line of every cue is laid out as if it began with "who: ".
std::vector<cue> subtitleCues(const std::vector<replica>& rows);

// SubRip: numbered cues, "HH:MM:SS,mmm --> HH:MM:SS,mmm", the speaker as a
// "who: " prefix; "<" and ">" in texts written as "‹" and "›" (SubRip has
// no escapes), so that no text opens a cue or markup.
std::string renderSRT(const std::vector<cue>& cues);
// WebVTT: the speaker as a voice tag, text escaped.
std::string renderVTT(const std::vector<cue>& cues);
// Plain text: one "[MM:SS] who: text" paragraph per row.
std::string renderTXT(const std::vector<replica>& rows);

// Writes transcript.md, transcript.srt, transcript.vtt and transcript.txt
// of the folder from its rows, the names and the folder's notes; each file
// is replaced whole or left as it was. A notice (a draft's) comes first in
// the Markdown and the plain text, followed by an empty line.
base::Error writeRenderings(const std::string& folder, const std::vector<replica>& rows,
                            const SpeakerNames& names, std::string_view notice = {});

}  // namespace transcript

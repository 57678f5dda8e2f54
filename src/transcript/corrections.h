// out/corrections.json: the user's fixes to the rows of out/dialogue.json.
//
// The dialogue itself is never changed: it stays what recognition heard.
// Each fix names its row by place and by what the row said when the fix
// was made (its start and its recognised text), so a fix is applied only
// to that row: after the meeting is processed again, a different row in the
// same place takes no old fix. Processing drops the file.
//
// A fix replaces the row's text, gives a remote row to another remote
// speaker, or both. The local side ("Я") and the remote side never trade
// rows.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "transcript/markdown.h"

namespace transcript {

inline constexpr char correctionsFile[] = "out/corrections.json";
// The longest text of a fixed row, in code points.
inline constexpr size_t maxRowTextChars = 4000;

// Every refusal of a change wraps this; its own text says what is wrong.
extern const base::Error ErrBadCorrection;
extern const base::Error ErrBadCorrections;  // "out/corrections.json повреждён"

struct correction {
  size_t index = 0;   // place in out/dialogue.json
  double start = 0;   // the row's start, seconds
  std::string was;    // the row's recognised text
  std::optional<std::string> text;
  std::optional<int> speaker;  // the remote speaker's number
  bool operator==(const correction&) const = default;
};

// What the user asks of one row: a new text, a speaker (0 = "Я", the local
// side; N = "Собеседник N"), or both.
struct rowChange {
  int64_t index = 0;
  std::optional<std::string> text;
  std::optional<int64_t> speaker;
};

// {"version":1,"rows":[{"index":i,"start":s,"was":t,"text":t,"speaker":n}]}
base::Result<std::string> encodeCorrections(const std::vector<correction>& fixes);
// ErrBadCorrections when the text is not such a document.
base::Result<std::vector<correction>> parseCorrections(std::string_view json);
// folder/out/corrections.json; none when it is missing.
base::Result<std::vector<correction>> readCorrections(const std::string& folder);

// One row as shown: the fixed row and what recognition heard.
struct shownRow {
  replica row;
  std::optional<std::string> heardText;  // set when the text was fixed
  std::optional<std::string> heardWho;   // set when the speaker was changed
};

// The rows with every fix that still names its row applied.
std::vector<shownRow> applyCorrections(const std::vector<replica>& rows, const std::vector<correction>& fixes);
std::vector<replica> corrected(const std::vector<replica>& rows, const std::vector<correction>& fixes);

// The fixes after `changes` to `rows` (the dialogue as recognised): a text
// is made one line (line breaks and tabs become spaces, the ends trimmed);
// a text equal to what was heard, or the row's own speaker, removes that
// part of the fix. Fixes that no longer name their row are dropped. A
// refusal wraps ErrBadCorrection: a row that does not exist, an empty or
// over-long text, a speaker of the other side, or a speaker the dialogue
// does not have.
base::Result<std::vector<correction>> mergeCorrections(const std::vector<replica>& rows,
                                                       std::vector<correction> fixes,
                                                       const std::vector<rowChange>& changes);

// The meeting's dialogue with its fixes applied; the errors of
// readDialogue, and ErrBadCorrections.
base::Result<std::vector<replica>> readCorrectedDialogue(const std::string& folder);

}  // namespace transcript

// Shapes of meeting names and file paths, and the human name's clean-up.
//
// Request paths reach the journal unfiltered, so every name is checked
// lexically here before any file operation; the journal then checks again
// after resolving symbolic links.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace journal {

// Every refusal of a name or path wraps this value.
extern const base::Error ErrBadPath;      // "недопустимый путь"
extern const base::Error ErrNameTooLong;  // "слишком длинное имя встречи"

// Longest human name, in code points.
inline constexpr size_t MaxHumanNameLen = 200;

// A meeting name must be one folder directly in the root: not absolute,
// not `.`/`..`/empty once cleaned, one segment, no `..` element as given.
// `x/` and `./x` pass and mean the folder x.
base::Error ValidateName(std::string_view name);

// A file of a meeting: one plain name, `attachments/` and one plain name,
// or the live transcript's view (kLiveView), which the record page reads
// while the meeting records.
inline constexpr std::string_view kLiveView = "out/live/view.json";
base::Error validateMeetingFile(std::string_view path);

// Control characters become spaces, invalid UTF-8 bytes U+FFFD, runs of
// Unicode white space one space; both ends trimmed.
std::string sanitizeHumanName(std::string_view raw);
// A speaker's name as it is stored and shown: cleaned as above, and with
// the characters that show nothing but change how the text around them is
// shown dropped (direction embeddings, overrides, isolates and marks, the
// soft hyphen, zero-width spaces and joiners, invisible operators, the
// byte-order mark), since in a name they can only disguise it.
std::string sanitizeSpeakerName(std::string_view raw);
// The cleaned name cut to MaxHumanNameLen code points.
std::string ClampHumanName(std::string_view raw);
// The cleaned name (possibly empty), or ErrNameTooLong when it is longer
// than MaxHumanNameLen code points.
base::Result<std::string> NormalizeHumanName(std::string_view raw);

}  // namespace journal

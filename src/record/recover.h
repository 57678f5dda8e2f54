// Meetings cut off by a crash: the program died (or the machine lost power)
// while recording, so the track headers lag behind the audio on disk and
// no manifest was written. At start-up, before the page can list them,
// they are finished the way a stop would have finished them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace record {

// The error text of a recovered track whose header lagged behind its audio.
inline constexpr std::string_view kCutOffReason = "запись оборвалась";
// Added for a track file the writer never got to put a header into.
inline constexpr std::string_view kNoHeaderReason = "заголовок дорожки не записан";

// A meeting folder needs recovery when it reads as a recording of this
// program cut short: me.wav or them.wav with this program's track header
// (any other track file present at most shorter than a header: its writer
// was stopped before writing one), and no manifest.json, or one holding
// only what a rename writes during a recording (human_name,
// speaker_names). Anything else, a folder made by hand included, is left
// as it is.
bool NeedsRecovery(const std::filesystem::path& dir);

// Recovers one meeting folder: every track's header is rewritten to the
// whole frames on disk, and the manifest is written as the session writes
// it (members others wrote, such as human_name, kept). Its times come from
// the audio itself: ended_at is the tracks' last write, started_at that
// less the longest track's frames ÷ rate, and each track ends as long
// after that as its own frames last. A track whose header lagged behind
// its audio carries kCutOffReason as its error; one whose header already
// described all of it carries none. A track that a live writer holds
// (another copy of the program records into it) leaves the folder
// untouched and fails with tapedeck's ErrTrackInUse. Returns a short
// description of what was recovered, for the log.
base::Result<std::string> RecoverMeeting(const std::filesystem::path& dir);

// Recovers every meeting folder of `root` that needs it, except `skip` (the
// folder being recorded), logging one line per meeting. Returns the names
// of the recovered meetings. A missing root recovers nothing.
std::vector<std::string> RecoverCutOffMeetings(const std::filesystem::path& root, std::string_view skip = {});

}  // namespace record

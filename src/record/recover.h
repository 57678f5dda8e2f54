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

// The error text every recovered track carries.
inline constexpr std::string_view kCutOffReason = "запись оборвалась";

// A meeting folder needs recovery when it holds me.wav or them.wav and no
// manifest.json with `tracks` (none at all, or only the human name a
// rename wrote during the recording).
bool NeedsRecovery(const std::filesystem::path& dir);

// Recovers one meeting folder: every track's header is rewritten to the
// whole frames on disk, and the manifest is written as the session writes
// it (members others wrote, such as human_name, kept): started_at from the
// folder's name, ended_at from the tracks' last write, one entry per track
// with its real counters and kCutOffReason as its error. A track that a
// live writer holds (another copy of the program records into it) leaves
// the folder untouched and fails with tapedeck's ErrTrackInUse. Returns a
// short description of what was recovered, for the log.
base::Result<std::string> RecoverMeeting(const std::filesystem::path& dir);

// Recovers every meeting folder of `root` that needs it, except `skip` (the
// folder being recorded), logging one line per meeting. Returns the names
// of the recovered meetings. A missing root recovers nothing.
std::vector<std::string> RecoverCutOffMeetings(const std::filesystem::path& root, std::string_view skip = {});

}  // namespace record

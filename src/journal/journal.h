// The journal: the read-and-manage view over the records root, where every
// immediate sub-folder is one meeting.
//
// It keeps no index and no cache; every call looks at the file system
// again. It is also the guard between request paths and the disk: names
// and paths are checked lexically (names.h), then resolved one component
// at a time without following any symbolic link below the root (a link in
// a meeting's place or inside it is refused, ErrSymlink), so nothing
// outside a meeting's own folder is ever opened, listed, renamed or
// deleted. Refusals wrap ErrBadPath; a missing file or folder
// comes back as the file system's not-found error (base::ErrNotExist).
//
// No locks and no shared state: any number of threads may call at once.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "base/unique_fd.h"
#include "journal/manifest.h"
#include "journal/names.h"

namespace journal {

// One meeting as listed.
struct Meeting {
  std::string name;       // the folder name, the meeting's identifier
  std::string humanName;  // the manifest's non-empty human name, else name
  std::string date;       // "2024-05-17T14:30" from the folder name, or ""
  std::string startedAt;  // manifest start, whole seconds, stored offset; "" if unknown
  std::string endedAt;
  std::optional<double> durationSeconds;
  bool hasMeWav = false;
  bool hasThemWav = false;
  bool hasTranscript = false;
  bool hasNotes = false;
  bool diarMissing = false;  // transcript made without the remote side's speaker turns
  std::vector<std::string> attachments;  // sorted by byte value

  bool operator==(const Meeting&) const = default;
};

// Writes one meeting as a JSON object: name, human_name, date, started_at
// and ended_at (left out when empty), duration_seconds (left out when
// unknown), has_me_wav, has_them_wav, has_transcript, has_notes,
// diar_missing, attachments (always an array).
void WriteMeetingJSON(base::JsonWriter& w, const Meeting& m);

// File information of an opened meeting file.
struct FileInfo {
  int64_t size = 0;
  std::string name;  // the resolved file's own name
  mode_t mode = 0;   // st_mode
  base::SysTime modTime;
};

struct OpenedFile {
  base::UniqueFd fd;  // open for reading
  FileInfo info;
};

class Journal {
 public:
  explicit Journal(std::string root) : Root(std::move(root)) {}

  // The meetings of the root, newest first. A missing root is an empty
  // journal; one unreadable meeting folder never fails the listing.
  base::Result<std::vector<Meeting>> List() const;

  // Opens `filename` of meeting `meetingName` for reading: a plain name, or
  // `attachments/` and a plain name. Folders are refused.
  base::Result<OpenedFile> OpenFile(std::string_view meetingName,
                                    std::string_view filename) const;

  // Real path of the meeting folder, strictly inside the root.
  base::Result<std::string> MeetingDir(std::string_view name) const;

  // Deletes the meeting folder and everything in it. Links inside are
  // removed, never followed; a link in the meeting's place removes nothing
  // and says so ("…символическая ссылка, по ней не переходим; ничего не
  // удалено"). What was deleted before a failure stays deleted.
  base::Error Remove(std::string_view name) const;

  // Deletes one regular file directly in the meeting's attachments folder.
  base::Error RemoveAttachment(std::string_view meetingName, std::string_view file) const;

  // Writes humanName, used as it is, into the meeting's manifest.
  base::Error SetName(std::string_view name, std::string_view humanName) const;

  // Writes the names of remote speakers into the meeting's manifest
  // (`speaker_names`), keeping every other member.
  base::Error SetSpeakerNames(std::string_view name, const SpeakerNames& names) const;

  // Appends one note to the meeting's notes.tsv ("seconds<TAB>text", the
  // seconds with one decimal) and waits until it is on disk. The text must
  // be one line without tabs. A file whose last line lacks its line break
  // gets one first, so the note is a line of its own.
  base::Error AppendNote(std::string_view name, double seconds, std::string_view text) const;

  std::string Root;
};

}  // namespace journal

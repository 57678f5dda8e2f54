// manifest.json of a meeting folder, and the meeting folder's name.
//
// The capture session writes the whole manifest once at the end of a
// recording (WriteSessionManifest); afterwards only `human_name` changes,
// through WriteManifestName. Every write replaces the file atomically and
// durably, so that a reader sees either the old or the new complete file,
// and updates of one folder are serialised so that none is lost.
//
// Byte layout of every write: two-space indentation, one newline after the
// closing brace, times in RFC 3339 with the local offset and trimmed
// nanoseconds, `<`, `>` and `&` as \u003c \u003e \u0026. Written files get
// mode 0644.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace journal {

inline constexpr int kManifestVersion = 1;
inline constexpr char kManifestFile[] = "manifest.json";

struct TrackFormat {
  int sampleRate = 0;
  int channels = 0;
  int bitsPerSample = 0;
  bool isFloat = false;
};

// One track as the capture session reports it.
struct TrackManifest {
  std::string label;  // "me" or "them"
  std::string path;   // base name of the track's file, "me.wav"
  TrackFormat format;
  base::SysTime startedAt;
  base::SysTime endedAt;
  uint64_t framesWritten = 0;
  uint64_t bytesWritten = 0;
  uint64_t drops = 0;
  std::optional<std::string> error;  // nullopt: the track ended cleanly
};

// The manifest as the capture session writes it.
struct Manifest {
  int version = kManifestVersion;
  std::string sessionId;  // the meeting folder's base name
  base::SysTime startedAt;
  base::SysTime endedAt;
  double durationSeconds = 0;  // see DurationSeconds
  std::vector<TrackManifest> tracks;  // track order: me, then them
};

// end - start in seconds with fraction, the way the manifest stores it.
double DurationSeconds(base::SysTime start, base::SysTime end);

// The exact bytes WriteManifestJSON writes, trailing newline included.
// Fails only for a duration that is not a finite number.
base::Result<std::string> EncodeManifest(const Manifest& m);

// The session's plain write: replaces the file at `path` (not atomic),
// mode 0644.
base::Error WriteManifestJSON(const std::string& path, const Manifest& m);

// Replaces dir/manifest.json atomically and durably with the session's
// manifest m. Members others have added meanwhile (a rename's human_name)
// are kept; then members come out in byte order of their names, otherwise
// in the session's order. Serialised with every other manifest update of
// the folder.
base::Error WriteSessionManifest(const std::string& dir, const Manifest& m);

// The members of a manifest as stored: decoded name -> raw JSON value.
using ManifestMembers = std::map<std::string, std::string>;

// Reads the manifest of the open folder dirFd (a missing file, or one that
// is not a JSON object, gives no members), lets `change` edit the members
// and replaces the file with them atomically and durably
// (base::ReplaceFileAt), members in byte order of their names. Updates of
// one folder's manifest are serialised: across threads and processes, each
// runs under an exclusive lock on the folder, so concurrent updates never
// lose one another.
base::Error UpdateManifestAt(int dirFd, const std::string& dir,
                             const std::function<void(ManifestMembers&)>& change);

// Sets `human_name` in dir/manifest.json and keeps every other member as
// it was stored; members come out in byte order of their names. A missing
// file, or one that is not a JSON object, starts from an empty object. A
// symbolic link named manifest.json is not followed (the read fails).
base::Error WriteManifestName(const std::string& dir, std::string_view humanName);
// The same for a folder already open as `dirFd`; `dir` names it in errors.
base::Error WriteManifestNameAt(int dirFd, const std::string& dir, std::string_view humanName);

// Speaker names the user gave, by the number of the remote speaker's label.
using SpeakerNames = std::map<int, std::string>;

// Sets `speaker_names` in the manifest of the open folder dirFd the way
// WriteManifestNameAt sets `human_name` (every other member keeps its
// bytes); each name cleaned as sanitizeSpeakerName does, empty ones left
// out, and no names at all removes the member.
base::Error WriteManifestSpeakerNamesAt(int dirFd, const std::string& dir, const SpeakerNames& names);

// `speaker_names` of manifest bytes: members whose key is a positive decimal
// number and whose value is a text, cleaned as sanitizeSpeakerName does (a
// name edited in by hand included); anything else, and a name empty once
// cleaned, is skipped.
SpeakerNames ParseSpeakerNames(std::string_view bytes);
// The same read from dir/manifest.json (a link is not followed); none when
// the file is missing or unreadable.
SpeakerNames ReadSpeakerNames(const std::string& dir);

// Fills the buffer with random bytes or fails.
using RandomSource = std::function<base::Error(std::span<uint8_t>)>;
// Cryptographically strong bytes from the kernel.
base::Error SystemRandom(std::span<uint8_t> out);

// YYYY-MM-DD_HH-MM_hhhh: the local start time to the minute and four
// lowercase hexadecimal digits from two random bytes. Fails only when the
// random source fails.
base::Result<std::string> newMeetingName(base::SysTime start,
                                         const RandomSource& random = SystemRandom);

// A freshly created, empty meeting folder.
struct MeetingFolder {
  std::string name;  // the folder's base name
  std::string path;  // root joined with name
};

inline constexpr int kMeetingNameAttempts = 16;

// Creates the records root (and missing parents, 0700) if needed and a new
// meeting folder (0700) in it. A recording never goes into a folder that
// already exists: on a name clash a fresh suffix is drawn, up to
// kMeetingNameAttempts times. Errors carry their user-facing prefix
// already: "генерация имени встречи: ..." or "создание папки встречи: ...".
base::Result<MeetingFolder> CreateMeetingDir(const std::string& root, base::SysTime start,
                                             const RandomSource& random = SystemRandom);

// The journal's read view of a manifest: four members, the rest ignored.
struct ManifestInfo {
  std::string startedAt;  // the stored text; empty when absent or null
  std::string endedAt;
  std::optional<double> durationSeconds;
  std::string humanName;
};

// Parses manifest bytes for the journal; nullopt when they are not a JSON
// object or one of the four members has the wrong type or, for the times,
// is not a valid RFC 3339 time.
std::optional<ManifestInfo> ParseManifestInfo(std::string_view bytes);
// Reads and parses manifest.json of the open folder dirFd (a link is not
// followed); nullopt when it is missing, unreadable or unparsable.
std::optional<ManifestInfo> ReadManifestInfoAt(int dirFd);

}  // namespace journal

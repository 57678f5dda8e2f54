#include "record/recover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/unique_fd.h"
#include "journal/manifest.h"
#include "tapedeck/wav_repair.h"
#include "tapedeck/wav_writer.h"

namespace record {

namespace fs = std::filesystem;

namespace {

struct TrackFile {
  const char* label;
  const char* file;
};
constexpr TrackFile kTracks[] = {{"me", "me.wav"}, {"them", "them.wav"}};

bool isTrackFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

std::string describe(double seconds) { return fmt::format("{:.1f} с", seconds); }

// What a track file is.
enum class Kind {
  kOurs,      // this program's writer made it: its header is there
  kHeaderless,  // shorter than a header: the writer was stopped before it wrote one
  kForeign,   // anything else: a file this program never wrote
};

Kind kindOf(const fs::path& p) {
  if (tapedeck::wav::ReadTrackHeader(p.string())) return Kind::kOurs;
  std::error_code ec;
  auto size = fs::file_size(p, ec);
  return !ec && size < tapedeck::wav::HeaderSize ? Kind::kHeaderless : Kind::kForeign;
}

// The members a manifest may hold while its recording is still going: what
// a rename (of the meeting or of its speakers) writes.
bool writtenDuringRecording(const nlohmann::json& j) {
  if (!j.is_object()) return false;
  for (const auto& [key, value] : j.items()) {
    if (key != "human_name" && key != "speaker_names") return false;
  }
  return true;
}

}  // namespace

bool NeedsRecovery(const fs::path& dir) {
  // Only a folder that reads as a recording of this program cut short: at
  // least one track with the writer's header, every other track file
  // either such a track or one that never got its header. Anything else
  // (a folder put together by hand, a copy made by another program) is
  // left as it is.
  bool ours = false;
  for (const TrackFile& t : kTracks) {
    if (!isTrackFile(dir / t.file)) continue;
    switch (kindOf(dir / t.file)) {
      case Kind::kOurs: ours = true; break;
      case Kind::kHeaderless: break;
      case Kind::kForeign: return false;
    }
  }
  if (!ours) return false;
  // Not through a link, and without waiting on a FIFO planted under the
  // name: start-up must not hang on a folder's content.
  base::UniqueFd fd(::open((dir / journal::kManifestFile).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return errno == ENOENT;
  struct stat st {};
  constexpr off_t kLimit = 1 << 20;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kLimit) return false;
  std::string bytes(size_t(st.st_size), '\0');
  if (::read(fd.get(), bytes.data(), bytes.size()) != ssize_t(bytes.size())) return false;
  return writtenDuringRecording(nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false));
}

base::Result<std::string> RecoverMeeting(const fs::path& dir) {
  const std::string name = dir.filename().string();
  struct Found {
    const TrackFile* track;
    std::optional<tapedeck::wav::Repaired> repaired;  // none: the file never got its header
  };
  std::vector<Found> found;
  for (const TrackFile& t : kTracks) {
    if (!isTrackFile(dir / t.file)) continue;
    Kind kind = kindOf(dir / t.file);
    if (kind == Kind::kForeign) return base::Errorf("{} — не дорожка этой программы", t.file);
    found.push_back({&t, std::nullopt});
  }
  // Every live track is found before anything changes: a folder another
  // copy of the program is recording stays as it is.
  for (Found& f : found) {
    if (kindOf(dir / f.track->file) != Kind::kOurs) continue;
    auto r = tapedeck::wav::RepairHeader((dir / f.track->file).string());
    if (!r) {
      if (base::Is(r.error(), tapedeck::wav::ErrTrackInUse)) return r.error();
      return base::Errorf("{}: {}", f.track->file, r.error());
    }
    f.repaired = *r;
  }

  // The times are those of the audio on disk: the recording ended with the
  // last write of a track and lasted as long as its longest track plays.
  std::optional<base::SysTime> ended;
  double longest = 0;
  auto length = [](const tapedeck::wav::Repaired& r) {
    return double(r.dataBytes / r.format.BlockAlign()) / r.format.SampleRate;
  };
  for (const Found& f : found) {
    if (!f.repaired) continue;
    if (!ended || f.repaired->modified > *ended) ended = f.repaired->modified;
    longest = std::max(longest, length(*f.repaired));
  }
  if (!ended) return base::Error::New("нет дорожек с заголовком");
  auto span = [](double seconds) {
    return std::chrono::duration_cast<base::SysTime::duration>(std::chrono::duration<double>(seconds));
  };
  const base::SysTime started = *ended - span(longest);

  journal::Manifest m;
  m.sessionId = name;
  m.startedAt = started;
  m.endedAt = *ended;
  m.durationSeconds = journal::DurationSeconds(started, *ended);
  std::vector<std::string> parts;
  for (const Found& f : found) {
    journal::TrackManifest tm;
    tm.label = f.track->label;
    tm.path = f.track->file;
    tm.startedAt = started;
    tm.endedAt = started;
    if (f.repaired) {
      const auto& fmt = f.repaired->format;
      tm.format = journal::TrackFormat{fmt.SampleRate, fmt.Channels, fmt.BitsPerSample, fmt.Float};
      tm.endedAt = started + span(length(*f.repaired));
      tm.framesWritten = uint64_t(f.repaired->dataBytes / fmt.BlockAlign());
      tm.bytesWritten = uint64_t(f.repaired->dataBytes);
      // A track whose header already told all of it lost nothing.
      if (!f.repaired->complete) tm.error = std::string(kCutOffReason);
      parts.push_back(fmt::format("{} {}", tm.label, describe(double(tm.framesWritten) / fmt.SampleRate)));
    } else {
      tm.error = fmt::format("{}: {}", kCutOffReason, kNoHeaderReason);
      parts.push_back(fmt::format("{}: {}", tm.label, kNoHeaderReason));
    }
    m.tracks.push_back(std::move(tm));
  }
  TRY(journal::WriteSessionManifest(dir.string(), m));
  return fmt::format("{}", fmt::join(parts, ", "));
}

std::vector<std::string> RecoverCutOffMeetings(const fs::path& root, std::string_view skip) {
  std::vector<std::string> recovered;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) base::Logf("восстановление записей: {}: {}", root.string(), ec.message());
    return recovered;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& e = *it;
    std::error_code tec;
    if (!e.is_directory(tec) || e.is_symlink(tec)) continue;
    const std::string name = e.path().filename().string();
    if (!skip.empty() && name == skip) continue;
    if (!NeedsRecovery(e.path())) continue;
    auto r = RecoverMeeting(e.path());
    if (!r) {
      if (!base::Is(r.error(), tapedeck::wav::ErrTrackInUse)) {
        base::Logf("запись {} оборвалась, восстановить не удалось: {}", name, r.error());
      }
      continue;
    }
    base::Logf("запись {} оборвалась, восстановлена: {}", name, *r);
    recovered.push_back(name);
  }
  return recovered;
}

}  // namespace record

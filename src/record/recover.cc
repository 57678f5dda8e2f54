#include "record/recover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/unique_fd.h"
#include "journal/manifest.h"
#include "journal/stored_time.h"
#include "tapedeck/wav_repair.h"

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

// The local minute a folder name starts with (2024-05-17_14-30_…).
std::optional<base::SysTime> startFromName(const std::string& name) {
  if (journal::MeetingDateFromName(name).empty()) return std::nullopt;
  std::tm tm{};
  if (std::sscanf(name.c_str(), "%4d-%2d-%2d_%2d-%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min) != 5) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == std::time_t(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

std::string describe(double seconds) { return fmt::format("{:.1f} с", seconds); }

}  // namespace

bool NeedsRecovery(const fs::path& dir) {
  bool tracks = false;
  for (const TrackFile& t : kTracks) tracks = tracks || isTrackFile(dir / t.file);
  if (!tracks) return false;
  // Not through a link, and without waiting on a FIFO planted under the
  // name: start-up must not hang on a folder's content.
  base::UniqueFd fd(::open((dir / journal::kManifestFile).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return errno == ENOENT;
  struct stat st {};
  constexpr off_t kLimit = 1 << 20;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kLimit) return false;
  std::string bytes(size_t(st.st_size), '\0');
  if (::read(fd.get(), bytes.data(), bytes.size()) != ssize_t(bytes.size())) return false;
  auto j = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  return !(j.is_object() && j.contains("tracks"));
}

base::Result<std::string> RecoverMeeting(const fs::path& dir) {
  const std::string name = dir.filename().string();
  struct Found {
    const TrackFile* track;
    std::optional<tapedeck::wav::Repaired> repaired;
    base::Error err;
  };
  std::vector<Found> found;
  // Every live track is found before anything changes: a folder another
  // copy of the program is recording stays as it is.
  for (const TrackFile& t : kTracks) {
    if (!isTrackFile(dir / t.file)) continue;
    auto r = tapedeck::wav::RepairHeader((dir / t.file).string());
    if (!r && base::Is(r.error(), tapedeck::wav::ErrTrackInUse)) return r.error();
    found.push_back({&t, r ? std::optional(*r) : std::nullopt, r ? base::Error() : r.error()});
  }
  if (found.empty()) return base::Error::New("нет дорожек");

  std::optional<base::SysTime> ended;
  double longest = 0;
  for (const Found& f : found) {
    if (!f.repaired) continue;
    if (!ended || f.repaired->modified > *ended) ended = f.repaired->modified;
    const auto& fmt = f.repaired->format;
    longest = std::max(longest, double(f.repaired->dataBytes) / fmt.BlockAlign() / fmt.SampleRate);
  }
  if (!ended) {
    std::error_code ec;
    auto mtime = fs::last_write_time(dir / found.front().track->file, ec);
    ended = ec ? std::chrono::system_clock::now()
               : std::chrono::time_point_cast<base::SysTime::duration>(std::chrono::file_clock::to_sys(mtime));
  }
  // The name knows the minute the recording began; a folder renamed by hand
  // falls back to the audio's own length.
  base::SysTime started = startFromName(name).value_or(
      *ended - std::chrono::duration_cast<base::SysTime::duration>(std::chrono::duration<double>(longest)));
  if (started > *ended) started = *ended;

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
    tm.endedAt = *ended;
    if (f.repaired) {
      const auto& fmt = f.repaired->format;
      tm.format = journal::TrackFormat{fmt.SampleRate, fmt.Channels, fmt.BitsPerSample, fmt.Float};
      tm.endedAt = f.repaired->modified;
      tm.framesWritten = uint64_t(f.repaired->dataBytes / fmt.BlockAlign());
      tm.bytesWritten = uint64_t(f.repaired->dataBytes);
      tm.error = std::string(kCutOffReason);
      parts.push_back(fmt::format("{} {}", tm.label, describe(double(tm.framesWritten) / fmt.SampleRate)));
    } else {
      tm.error = fmt::format("{}: {}", kCutOffReason, f.err.message());
      parts.push_back(fmt::format("{}: {}", tm.label, f.err.message()));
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

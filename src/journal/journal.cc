#include "journal/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include <fmt/format.h>

#include "base/files.h"

#include "base/quote.h"
#include "journal/beneath.h"
#include "journal/manifest.h"
#include "journal/stored_time.h"

namespace journal {

namespace {

// Calls fn(name, isDir) for every entry of the open folder `dirFd` except
// `.` and `..`; isDir is the entry's own type (a link is not a folder).
// The descriptor stays open and owned by the caller.
base::Error ForEachEntry(int dirFd, const std::string& path,
                         const std::function<void(const char*, bool)>& fn) {
  int dup = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return base::PathError("readdir", path, errno);
  DIR* d = ::fdopendir(dup);
  if (!d) {
    int e = errno;
    ::close(dup);
    return base::PathError("readdir", path, e);
  }
  ::rewinddir(d);
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir = ::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    fn(e->d_name, isDir);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return base::PathError("readdir", path, err);
  return {};
}

std::string Join(std::string_view a, std::string_view b) {
  std::string out(a);
  out += '/';
  out += b;
  return out;
}

Meeting BuildMeeting(const RootDir& root, int meetingFd, const std::string& name) {
  Meeting m;
  m.name = name;
  m.humanName = name;
  m.date = MeetingDateFromName(name);
  if (meetingFd < 0) return m;

  if (auto info = ReadManifestInfoAt(meetingFd)) {
    if (!info->humanName.empty()) m.humanName = info->humanName;
    m.startedAt = info->startedAt;
    m.endedAt = info->endedAt;
    m.durationSeconds = info->durationSeconds;
  }

  (void)ForEachEntry(meetingFd, Join(root.real(), name), [&](const char* entry, bool isDir) {
    if (isDir) return;
    std::string_view e = entry;
    if (e == "me.wav") m.hasMeWav = true;
    if (e == "them.wav") m.hasThemWav = true;
    if (e == "transcript.md") m.hasTranscript = true;
    if (e == "notes.tsv") m.hasNotes = true;
  });

  if (m.hasThemWav && m.hasTranscript) m.diarMissing = !root.Resolve(Join(name, "out/them.diar.json"));

  if (auto att = root.Resolve(Join(name, "attachments")); att && S_ISDIR(att->st.st_mode)) {
    if (auto fd = OpenResolved(*att, O_RDONLY | O_DIRECTORY)) {
      std::vector<std::string> names;
      base::Error err = ForEachEntry(fd->get(), att->path, [&](const char* entry, bool isDir) {
        if (!isDir) names.emplace_back(entry);
      });
      if (!err) {
        std::sort(names.begin(), names.end());
        m.attachments = std::move(names);
      }
    }
  }
  return m;
}

// The meeting folder `name`, resolved and strictly inside the root.
base::Result<Resolved> ResolveMeeting(const RootDir& root, std::string_view name) {
  Resolved r = TRY(root.Resolve(name));
  if (r.isRoot()) return OutsideRoot();
  if (!S_ISDIR(r.st.st_mode))
    return base::Errorf("{}: {} — не каталог встречи", ErrBadPath, base::Quote(name));
  return r;
}

// Deletes `name` in folder dirFd and, for a folder, everything below it.
// Links are deleted, never followed. Keeps going after a failure and
// returns the first one.
base::Error RemoveAllAt(int dirFd, const std::string& name, const std::string& path) {
  if (::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return base::PathError("unlinkat", path, errno);
  base::UniqueFd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub) {
    if (errno == ENOENT) return {};
    return base::PathError("open", path, errno);
  }
  std::vector<std::string> children;
  base::Error first = ForEachEntry(sub.get(), path, [&](const char* e, bool) {
    children.emplace_back(e);
  });
  for (const std::string& c : children) {
    base::Error err = RemoveAllAt(sub.get(), c, Join(path, c));
    if (err && !first) first = err;
  }
  if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !first)
    first = base::PathError("unlinkat", path, errno);
  return first;
}

}  // namespace

void WriteMeetingJSON(base::JsonWriter& w, const Meeting& m) {
  w.BeginObject();
  w.Key("name").String(m.name);
  w.Key("human_name").String(m.humanName);
  w.Key("date").String(m.date);
  if (!m.startedAt.empty()) w.Key("started_at").String(m.startedAt);
  if (!m.endedAt.empty()) w.Key("ended_at").String(m.endedAt);
  if (m.durationSeconds) w.Key("duration_seconds").Double(*m.durationSeconds);
  w.Key("has_me_wav").Bool(m.hasMeWav);
  w.Key("has_them_wav").Bool(m.hasThemWav);
  w.Key("has_transcript").Bool(m.hasTranscript);
  w.Key("has_notes").Bool(m.hasNotes);
  w.Key("diar_missing").Bool(m.diarMissing);
  w.Key("attachments").BeginArray();
  for (const std::string& a : m.attachments) w.String(a);
  w.EndArray();
  w.EndObject();
}

base::Result<std::vector<Meeting>> Journal::List() const {
  std::vector<Meeting> out;
  base::UniqueFd rootFd(::open(Root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd) {
    if (errno == ENOENT) return out;
    return base::Errorf("readdir {}: {}", Root, base::PathError("open", Root, errno));
  }
  auto root = RootDir::Open(Root);
  if (!root) {
    if (base::Is(root.error(), base::ErrNotExist)) return out;
    return base::Errorf("readdir {}: {}", Root, root.error());
  }
  std::vector<std::string> names;
  base::Error err = ForEachEntry(rootFd.get(), Root, [&](const char* e, bool isDir) {
    // A folder whose name begins with a dot is work in progress (a file
    // being imported), not a meeting.
    if (isDir && e[0] != '.') names.emplace_back(e);
  });
  if (err) return base::Errorf("readdir {}: {}", Root, err);

  out.reserve(names.size());
  for (const std::string& name : names) {
    // Opened from the root's own descriptor: a folder swapped for a link
    // after the listing is not followed.
    base::UniqueFd fd(::openat(root->fd(), name.c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    out.push_back(BuildMeeting(*root, fd.get(), name));
  }
  std::sort(out.begin(), out.end(), [](const Meeting& a, const Meeting& b) { return a.name > b.name; });
  return out;
}

base::Result<OpenedFile> Journal::OpenFile(std::string_view meetingName,
                                           std::string_view filename) const {
  TRY(ValidateName(meetingName));
  TRY(validateMeetingFile(filename));
  RootDir root = TRY(RootDir::Open(Root));
  Resolved r = TRY(root.Resolve(Join(meetingName, filename)));
  if (r.isRoot()) return OutsideRoot();
  if (S_ISDIR(r.st.st_mode))
    return base::Errorf("{}: {} — каталог", ErrBadPath, base::Quote(filename));
  base::UniqueFd fd = TRY(OpenResolved(r, O_RDONLY));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::PathError("stat", r.path, errno);
  OpenedFile f;
  f.fd = std::move(fd);
  f.info.size = st.st_size;
  f.info.name = r.name;
  f.info.mode = st.st_mode;
  f.info.modTime = base::SysTime(std::chrono::duration_cast<base::SysTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return f;
}

base::Result<std::string> Journal::MeetingDir(std::string_view name) const {
  TRY(ValidateName(name));
  RootDir root = TRY(RootDir::Open(Root));
  Resolved r = TRY(ResolveMeeting(root, name));
  return r.path;
}

base::Error Journal::Remove(std::string_view name) const {
  TRY(ValidateName(name));
  RootDir root = TRY(RootDir::Open(Root));
  auto r = ResolveMeeting(root, name);
  if (!r) {
    // A link in the meeting's place: neither it nor what it leads to goes.
    if (base::Is(r.error(), ErrSymlink)) return base::Errorf("{}; ничего не удалено", r.error());
    return r.error();
  }
  return RemoveAllAt(r->parent.get(), r->name, r->path);
}

base::Error Journal::RemoveAttachment(std::string_view meetingName, std::string_view file) const {
  std::string rel = "attachments/" + std::string(file);
  TRY(validateMeetingFile(rel));
  TRY(ValidateName(meetingName));
  RootDir root = TRY(RootDir::Open(Root));
  Resolved meeting = TRY(ResolveMeeting(root, meetingName));
  Resolved att = TRY(root.Resolve(Join(meetingName, "attachments")));
  std::string path = Join(att.path, file);
  if (!S_ISDIR(att.st.st_mode)) return base::PathError("lstat", path, ENOTDIR);
  std::string f(file);
  struct stat st;
  if (::fstatat(att.fd.get(), f.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return base::PathError("lstat", path, errno);
  if (!S_ISREG(st.st_mode))
    return base::Errorf("{}: {} — не файл", ErrBadPath, base::Quote(rel));
  // Deletes the entry itself: were it swapped for a link meanwhile, the
  // link would go, never its target.
  if (::unlinkat(att.fd.get(), f.c_str(), 0) != 0) return base::PathError("remove", path, errno);
  return {};
}

base::Error Journal::AppendNote(std::string_view name, double seconds, std::string_view text) const {
  TRY(ValidateName(name));
  RootDir root = TRY(RootDir::Open(Root));
  Resolved r = TRY(ResolveMeeting(root, name));
  base::UniqueFd dir = TRY(OpenResolved(r, O_RDONLY | O_DIRECTORY));
  const std::string path = Join(r.path, "notes.tsv");
  base::UniqueFd fd(::openat(dir.get(), "notes.tsv", O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return base::PathError("open", path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return base::Errorf("{}: {} — не файл", ErrBadPath, base::Quote("notes.tsv"));
  std::string line = fmt::format("{:.1f}\t{}\n", std::max(0.0, seconds), text);
  char last = '\n';
  if (st.st_size > 0 && ::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n') line.insert(0, "\n");
  // One write: appends of notes taken at once never interleave.
  for (std::string_view rest = line; !rest.empty();) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::PathError("write", path, n < 0 ? errno : EIO);
    rest.remove_prefix(size_t(n));
  }
  if (int err = base::SyncFd(fd.get())) return base::PathError("fsync", path, err);
  // A file just made is kept only once its folder entry is on disk too.
  if (st.st_size == 0) TRY(base::SyncDir(r.path));
  return {};
}

namespace {

// Runs a manifest update on the meeting's folder, opened through the root.
base::Error UpdateManifest(const std::string& rootPath, std::string_view name,
                           const std::function<base::Error(int dirFd, const std::string& dir)>& update) {
  TRY(ValidateName(name));
  RootDir root = TRY(RootDir::Open(rootPath));
  Resolved r = TRY(ResolveMeeting(root, name));
  base::UniqueFd dir = TRY(OpenResolved(r, O_RDONLY | O_DIRECTORY));
  return update(dir.get(), r.path);
}

}  // namespace

base::Error Journal::SetName(std::string_view name, std::string_view humanName) const {
  return UpdateManifest(Root, name, [&](int fd, const std::string& dir) { return WriteManifestNameAt(fd, dir, humanName); });
}

base::Error Journal::SetSpeakerNames(std::string_view name, const SpeakerNames& names) const {
  return UpdateManifest(Root, name,
                        [&](int fd, const std::string& dir) { return WriteManifestSpeakerNamesAt(fd, dir, names); });
}

}  // namespace journal

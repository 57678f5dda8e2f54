#include "models/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "models/catalog.h"
#include "models/digest.h"

namespace models {

const base::Error ErrBusy = base::Error::Sentinel("качание уже идёт");

namespace {

constexpr int64_t kMiB = 1048576;
constexpr std::string_view kWrongFile = "файл есть, но sha256 не совпал";
constexpr std::string_view kWrongFileText = "файл в папке есть, но sha256 не совпал: не тот файл или ещё не докопирован";

struct State {
  // The settings. (Folder and mirror are set once at start-up; tests change
  // the rest.)
  std::mutex settingsMu;
  std::string dir;
  std::string mirror;
  std::string catalogOverride;
  FetchLimits limits;

  // Progress of the current (or last) run.
  std::mutex progressMu;
  std::map<std::string, int64_t> bytes;
  std::map<std::string, std::string> errors;
  std::map<std::string, std::string> details;  // the causes behind errors
  std::map<std::string, std::pair<Cause, long>> causes;  // and in a user's words

  // At most one run.
  std::mutex runMu;
  std::condition_variable runCv;
  bool running = false;

  VerdictCache verdicts;
};

State& S() {
  // Never destroyed: a run may still be going when the process exits.
  static State* s = new State;
  return *s;
}

struct Settings {
  std::string dir, mirror, catalog;
  FetchLimits limits;
};

Settings ReadSettings() {
  State& s = S();
  std::lock_guard lock(s.settingsMu);
  return Settings{s.dir, s.mirror,
                  s.catalogOverride.empty() ? std::string(BuiltinCatalogJSON()) : s.catalogOverride,
                  s.limits};
}

std::string DirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

enum class Failure { kNone, k404, kSha, kRefuse };

struct Attempt {
  Failure failure = Failure::kNone;
  std::string cause;  // what went wrong, for the page
  Cause kind = Cause::kOther;
  long status = 0;
};

void RecordProgress(const std::string& id, int64_t total) {
  State& s = S();
  std::lock_guard lock(s.progressMu);
  s.bytes[id] = total;
}

// A local failure: the disk (full, or not writable) rather than the source.
Attempt Refused(std::string cause, int errnum = 0) {
  return {Failure::kRefuse, std::move(cause), errnum == ENOSPC ? Cause::kNoSpace : Cause::kOther};
}

Attempt FetchOne(const std::string& source, const std::string& dest, const Entry& e, const FetchLimits& limits) {
  if (source.empty()) return Refused("адрес не задан");
  if (base::Error err = base::MkdirAll(DirOf(dest), 0755)) return Refused(err.message());
  std::string part = dest + ".part";
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Refused(base::PathError("open", part, errno).message(), errno);
  // Every attempt starts from byte 0, so progress does too.
  RecordProgress(e.id, 0);
  // A source serving far more than the catalog says is not serving the
  // model, and must not fill the disk. The nominal size is whole MiB,
  // rounded either way, hence the extra one.
  FetchLimits bounded = limits;
  bounded.maxBytes = (std::max<int64_t>(e.sizeMB, 0) + 1) * 1048576 * 11 / 10;
  FetchResult r = GetTo(source, fd, bounded, [&](int64_t total) { RecordProgress(e.id, total); });
  // On disk before it takes the real name: a power loss must not leave a
  // model file that is present but empty.
  int syncErrno = r.err || r.status != 200 ? 0 : base::SyncFd(fd);
  int closeErrno = ::close(fd) == 0 ? syncErrno : errno;
  if (r.err || r.status != 200 || closeErrno != 0) {
    ::unlink(part.c_str());
    std::string cause = r.err                 ? r.err.message()
                        : r.status != 200     ? fmt::format("http {}", r.status)
                                              : base::PathError("close", part, closeErrno).message();
    base::Logf("модели: {}: {}: {}", e.id, source, cause);
    Cause kind = r.err || r.status != 200 ? r.cause : closeErrno == ENOSPC ? Cause::kNoSpace : Cause::kOther;
    // Like a wrong digest: this source's copy is bad, the source itself works.
    if (base::Is(r.err, ErrTooLarge)) return {Failure::kSha, cause, kind, r.status};
    return {r.status == 404 ? Failure::k404 : Failure::kRefuse, cause, kind, r.status};
  }
  if (!FileOK(part, e.sha256)) {
    ::unlink(part.c_str());
    base::Logf("модели: {}: sha256 не совпал ({})", e.id, source);
    return {Failure::kSha, "sha256 не совпал", Cause::kDigest, 200};
  }
  if (::rename(part.c_str(), dest.c_str()) != 0) {
    int err = errno;
    ::unlink(part.c_str());
    return Refused(base::PathError("rename", dest, err).message(), err);
  }
  (void)base::SyncDir(DirOf(dest));
  return {};
}

void RecordFailure(const std::string& id, std::string detail, const Attempt& first) {
  State& s = S();
  std::lock_guard lock(s.progressMu);
  s.errors[id] = "не удалось скачать";
  s.details[id] = std::move(detail);
  s.causes[id] = {first.kind, first.status};
}

void RunDownload() {
  Settings set = ReadSettings();
  auto cat = ParseCatalog(set.catalog);
  if (!cat.ok() || set.dir.empty() || base::MkdirAll(set.dir, 0755)) return;
  // Once a primary location refused, the rest of the run skips them; the
  // refusal is what the later entries report for their primary.
  bool skipPrimary = false;
  Attempt refusal;
  for (const Entry& e : cat->models) {
    std::string dest = set.dir + "/" + e.file;
    if (S().verdicts.FileOK(dest, e.sha256)) continue;
    std::string primary;
    // What the user is told: the usual location's answer (the mirror is
    // the way out they may set up, not the cause).
    Attempt first;
    if (!skipPrimary) {
      first = FetchOne(e.url, dest, e, set.limits);
      if (first.failure == Failure::kNone) continue;
      if (first.failure == Failure::kRefuse) {
        skipPrimary = true;
        refusal = first;
      }
      primary = first.cause;
    } else {
      first = refusal;
      primary = "основной адрес пропущен после отказа: " + refusal.cause;
    }
    std::string mirror = MirrorURL(set.mirror, e);
    std::string mirrorCause = "не задано";
    if (!mirror.empty()) {
      Attempt a = FetchOne(mirror, dest, e, set.limits);
      if (a.failure == Failure::kNone) continue;
      mirrorCause = a.cause;
    }
    RecordFailure(e.id, primary + "; зеркало: " + mirrorCause, first);
  }
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

void SetDir(std::string dir) {
  std::lock_guard lock(S().settingsMu);
  S().dir = std::move(dir);
}

std::string Dir() {
  std::lock_guard lock(S().settingsMu);
  return S().dir;
}

void SetMirror(std::string base) {
  std::lock_guard lock(S().settingsMu);
  S().mirror = std::move(base);
}

std::string Mirror() {
  std::lock_guard lock(S().settingsMu);
  return S().mirror;
}

bool Running() {
  std::lock_guard lock(S().runMu);
  return S().running;
}

base::Result<std::vector<Public>> List() {
  Settings set = ReadSettings();
  auto cat = TRY(ParseCatalog(set.catalog));
  std::vector<Public> out;
  out.reserve(cat.models.size());
  // Digests first, with no lock of the progress held: a changed file takes
  // seconds to hash and the run must keep recording meanwhile.
  for (const Entry& e : cat.models) {
    Public p;
    p.id = e.id;
    p.name = e.name;
    p.sizeMB = e.sizeMB;
    p.file = e.file;
    std::string path = set.dir + "/" + e.file;
    p.have = !set.dir.empty() && S().verdicts.FileOK(path, e.sha256);
    // A file put there by hand that is not the catalog's (or not yet
    // completely copied) would otherwise just stay unticked.
    if (!p.have && !set.dir.empty() && Exists(path)) p.detail = kWrongFile;
    out.push_back(std::move(p));
  }
  std::lock_guard lock(S().progressMu);
  for (Public& p : out) {
    // What a run said about a file that is now in place (fetched by a later
    // attempt, or put there by hand) is no longer true.
    if (p.have) {
      p.loadedMB = p.sizeMB;
      continue;
    }
    if (auto it = S().bytes.find(p.id); it != S().bytes.end() && it->second > 0) {
      p.loadedMB = it->second / kMiB;
    }
    if (auto it = S().errors.find(p.id); it != S().errors.end()) p.error = it->second;
    if (auto it = S().details.find(p.id); it != S().details.end()) {
      p.detail = p.detail.empty() ? it->second : it->second + "; " + p.detail;
    }
    if (auto it = S().causes.find(p.id); it != S().causes.end()) {
      p.cause = std::string(CauseKey(it->second.first));
      p.causeText = CauseText(it->second.first, it->second.second);
    }
    // A wrong file in the folder is what stands in the way now, whatever
    // the last run met.
    if (p.detail.ends_with(kWrongFile)) {
      p.cause = std::string(CauseKey(Cause::kDigest));
      p.causeText = std::string(kWrongFileText);
    }
  }
  return out;
}

base::Error StartDownload() {
  State& s = S();
  {
    std::lock_guard lock(s.runMu);
    if (s.running) return ErrBusy;
    s.running = true;
  }
  {
    std::lock_guard lock(s.progressMu);
    s.bytes.clear();
    s.errors.clear();
    s.details.clear();
    s.causes.clear();
  }
  std::thread([] {
    RunDownload();
    State& s = S();
    std::lock_guard lock(s.runMu);
    s.running = false;
    s.runCv.notify_all();
  }).detach();
  return {};
}

void WritePublic(base::JsonWriter& w, const Public& p) {
  w.BeginObject();
  w.Key("id").String(p.id);
  w.Key("name").String(p.name);
  w.Key("size_mb").Int(p.sizeMB);
  w.Key("have").Bool(p.have);
  w.Key("loaded_mb").Int(p.loadedMB);
  w.Key("error").String(p.error);
  w.Key("file").String(p.file);
  w.Key("detail").String(p.detail);
  w.Key("cause").String(p.cause);
  w.Key("cause_text").String(p.causeText);
  w.EndObject();
}

void SetCatalog(std::string json) {
  std::lock_guard lock(S().settingsMu);
  S().catalogOverride = std::move(json);
}

namespace testing {

void SetLimits(FetchLimits limits) {
  std::lock_guard lock(S().settingsMu);
  S().limits = limits;
}

bool WaitIdle(std::chrono::milliseconds timeout) {
  State& s = S();
  std::unique_lock lock(s.runMu);
  return s.runCv.wait_for(lock, timeout, [&] { return !s.running; });
}

}  // namespace testing

}  // namespace models

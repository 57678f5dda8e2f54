#include "models/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/durable.h"
#include "base/log.h"
#include "models/catalog.h"
#include "models/digest.h"

namespace models {

const base::Error ErrBusy = base::Error::Sentinel("качание уже идёт");

namespace {

constexpr int64_t kMiB = 1048576;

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

// mkdir -p with 0755 (before the umask).
base::Error MkdirAll(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::PathError("mkdir", path, ENOTDIR);
  }
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto err = MkdirAll(path.substr(0, slash))) return err;
  }
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return base::PathError("mkdir", path, errno);
  return {};
}

std::string DirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

enum class Failure { kNone, k404, kSha, kRefuse };

void RecordProgress(const std::string& id, int64_t total) {
  State& s = S();
  std::lock_guard lock(s.progressMu);
  s.bytes[id] = total;
}

Failure FetchOne(const std::string& source, const std::string& dest, const Entry& e,
                 const FetchLimits& limits) {
  if (source.empty()) return Failure::kRefuse;
  if (MkdirAll(DirOf(dest))) return Failure::kRefuse;
  std::string part = dest + ".part";
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Failure::kRefuse;
  // Every attempt starts from byte 0, so progress does too.
  RecordProgress(e.id, 0);
  FetchResult r = GetTo(source, fd, limits, [&](int64_t total) { RecordProgress(e.id, total); });
  // On disk before it takes the real name: a power loss must not leave a
  // model file that is present but empty.
  bool synced = r.err || r.status != 200 || base::SyncFd(fd) == 0;
  bool closed = ::close(fd) == 0 && synced;
  if (r.err || r.status != 200 || !closed) {
    ::unlink(part.c_str());
    if (r.err) base::Logf("модели: {}: {}", e.id, r.err);
    return r.status == 404 ? Failure::k404 : Failure::kRefuse;
  }
  if (!FileOK(part, e.sha256)) {
    ::unlink(part.c_str());
    base::Logf("модели: {}: sha256 не совпал ({})", e.id, source);
    return Failure::kSha;
  }
  if (::rename(part.c_str(), dest.c_str()) != 0) {
    ::unlink(part.c_str());
    return Failure::kRefuse;
  }
  (void)base::SyncDir(DirOf(dest));
  return Failure::kNone;
}

void RunDownload() {
  Settings set = ReadSettings();
  auto cat = ParseCatalog(set.catalog);
  if (!cat.ok() || set.dir.empty() || MkdirAll(set.dir)) return;
  bool skipPrimary = false;
  for (const Entry& e : cat->models) {
    std::string dest = set.dir + "/" + e.file;
    if (S().verdicts.FileOK(dest, e.sha256)) continue;
    if (!skipPrimary) {
      Failure f = FetchOne(e.url, dest, e, set.limits);
      if (f == Failure::kNone) continue;
      if (f == Failure::kRefuse) skipPrimary = true;
    }
    if (FetchOne(MirrorURL(set.mirror, e), dest, e, set.limits) == Failure::kNone) continue;
    std::lock_guard lock(S().progressMu);
    S().errors[e.id] = "не удалось скачать";
  }
}

}  // namespace

void SetDir(std::string dir) {
  std::lock_guard lock(S().settingsMu);
  S().dir = std::move(dir);
}

void SetMirror(std::string base) {
  std::lock_guard lock(S().settingsMu);
  S().mirror = std::move(base);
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
    p.have = !set.dir.empty() && S().verdicts.FileOK(set.dir + "/" + e.file, e.sha256);
    out.push_back(std::move(p));
  }
  std::lock_guard lock(S().progressMu);
  for (Public& p : out) {
    if (p.have) {
      p.loadedMB = p.sizeMB;
    } else if (auto it = S().bytes.find(p.id); it != S().bytes.end() && it->second > 0) {
      p.loadedMB = it->second / kMiB;
    }
    if (auto it = S().errors.find(p.id); it != S().errors.end()) p.error = it->second;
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
  w.EndObject();
}

namespace testing {

void SetCatalog(std::string json) {
  std::lock_guard lock(S().settingsMu);
  S().catalogOverride = std::move(json);
}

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

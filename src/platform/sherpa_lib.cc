/*
 * Finds and opens the speech toolkit's shared library. The path is the override, which is set and
 * read under a mutex, or else the first existing entry of a fixed list under the executable,
 * models and home folders. SherpaLib::Open loads it, binds the version function and rejects a
 * library whose version differs from kSherpaVersion. Each handle is owned by one SherpaLib, passed
 * on by moves and closed once.
 */
#include "platform/sherpa_lib.h"

#include <dlfcn.h>
#include <fmt/ranges.h>

#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "base/quote.h"
#include "platform/base_dir.h"

namespace platform {

namespace {

// Guards sherpaLibOverride across threads; the getter returns a copy, so no reference to the
// string outlives the lock.
std::mutex overrideMu;
std::string sherpaLibOverride;

constexpr std::string_view libHint =
    "задайте RECH_DIARIZE_LIB (переменной окружения или ключом diarize.lib в .env.rechev)";

std::string loaderMessage() {
  const char* msg = ::dlerror();
  return msg ? msg : "";
}

}  // namespace

void SetSherpaLibOverride(std::string path) {
  std::lock_guard lk(overrideMu);
  sherpaLibOverride = std::move(path);
}

std::string SherpaLibOverride() {
  std::lock_guard lk(overrideMu);
  return sherpaLibOverride;
}

base::Result<std::string> ResolveSherpaLibFrom(const std::string& exeDir, const std::string& modelsDir,
                                               const std::string& home, const std::string& override) {
  if (!override.empty()) return override;
  std::vector<std::string> candidates;
  auto add = [&](const std::string& base, std::string_view rel) {
    if (base.empty()) return;
    // lexically_normal folds the ".." of the executable-relative entries, e.g. exeDir /usr/bin
    // with ../lib/rechevik gives /usr/lib/rechevik/libsherpa-onnx-c-api.so.
    candidates.push_back((std::filesystem::path(base) / rel / kSherpaLibName).lexically_normal().string());
  };
  add(exeDir, "../lib/rechevik");
  add(exeDir, "../lib");
  add(modelsDir, "lib");
  add(home, "opt/diarize/lib");
  if (candidates.empty()) {
    return base::Error::New(fmt::format(
        "библиотека не найдена: ни каталог бинаря, ни каталог моделей, ни домашний каталог не определены; {}",
        libHint));
  }
  if (auto p = FirstExisting(candidates)) return *p;
  return base::Error::New(
      fmt::format("библиотека не найдена: проверены {}; {}", fmt::join(candidates, ", "), libHint));
}

base::Result<std::string> ResolveSherpaLib(const std::string& modelsDir) {
  auto exe = ExecutableDir();
  return ResolveSherpaLibFrom(exe ? *exe : "", modelsDir, HomeDir(), SherpaLibOverride());
}

base::Result<SherpaLib> SherpaLib::Open(const std::string& path, std::string_view consequence) {
  void* h = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!h) return base::Error::New(fmt::format("библиотека не найдена ({}): {}", path, loaderMessage()));
  // Wrapping the handle at once means each early return below closes it through the destructor.
  SherpaLib lib(h);

  const char* (*versionFn)() = nullptr;
  if (auto e = lib.Bind(versionFn, "SherpaOnnxGetVersionStr")) return e;
  const char* v = versionFn();
  lib.version_ = v ? v : "";
  // A null version string reads as empty, which never equals kSherpaVersion; on a mismatch lib is
  // destroyed on return, closing the library.
  if (lib.version_ != kSherpaVersion) {
    return base::Error::New(fmt::format("версия библиотеки {} не совпадает с ожидаемой {} — структуры расходятся, {}",
                                        base::Quote(lib.version_), base::Quote(kSherpaVersion), consequence));
  }
  return lib;
}

SherpaLib::SherpaLib(SherpaLib&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), version_(std::move(other.version_)) {}

SherpaLib& SherpaLib::operator=(SherpaLib&& other) noexcept {
  if (this != &other) {
    // Releases this object's own library before taking over the other's; the self check keeps a
    // self-move from closing the handle it would keep.
    Close();
    handle_ = std::exchange(other.handle_, nullptr);
    version_ = std::move(other.version_);
  }
  return *this;
}

SherpaLib::~SherpaLib() { Close(); }

base::Result<void*> SherpaLib::Symbol(const char* name) const {
  if (!handle_) return base::Error::New(fmt::format("символ {} не найден: библиотека закрыта", name));
  ::dlerror();  // a stale message must not be mistaken for this lookup's
  void* p = ::dlsym(handle_, name);
  if (!p) return base::Error::New(fmt::format("символ {} не найден: {}", name, loaderMessage()));
  return p;
}

void SherpaLib::Close() {
  if (handle_) ::dlclose(std::exchange(handle_, nullptr));
}

}  // namespace platform

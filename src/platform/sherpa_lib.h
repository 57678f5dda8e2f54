// The speech toolkit (sherpa-onnx C API) is loaded at run time. Its
// configuration records are passed by layout, so a library is used only when
// it reports exactly the version those layouts were written for. Diarization
// and voice detection each open their own handle through SherpaLib and keep
// their own function tables.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace platform {

inline constexpr std::string_view kSherpaVersion = "1.13.7";
inline constexpr std::string_view kSherpaLibName = "libsherpa-onnx-c-api.so";

// The library path from the configuration (diarize.lib / RECH_DIARIZE_LIB),
// set once at start-up; empty means search.
void SetSherpaLibOverride(std::string path);
std::string SherpaLibOverride();

// A non-empty override is returned unchecked. Otherwise the first existing
// of exeDir/../lib/rechevik (installed), exeDir/../lib (build tree),
// modelsDir/lib and home/opt/diarize/lib (each holding the library); an
// empty base is skipped. The error texts carry no prefix:
// callers add their own.
base::Result<std::string> ResolveSherpaLibFrom(const std::string& exeDir, const std::string& modelsDir,
                                               const std::string& home, const std::string& override);

// ResolveSherpaLibFrom with the running executable's folder, the home folder
// and the process-wide override.
base::Result<std::string> ResolveSherpaLib(const std::string& modelsDir);

// An open toolkit library of the expected version. Move-only; the library is
// closed when the last owner goes. Not locked: one thread at a time.
class SherpaLib {
 public:
  // Opens path with lazy binding and checks SherpaOnnxGetVersionStr. A
  // version mismatch reads "версия библиотеки %q не совпадает с ожидаемой %q
  // — структуры расходятся, <consequence>".
  static base::Result<SherpaLib> Open(const std::string& path, std::string_view consequence);

  SherpaLib() = default;
  SherpaLib(SherpaLib&& other) noexcept;
  SherpaLib& operator=(SherpaLib&& other) noexcept;
  SherpaLib(const SherpaLib&) = delete;
  SherpaLib& operator=(const SherpaLib&) = delete;
  ~SherpaLib();

  // The address of an exported symbol, or "символ %s не найден: %s".
  base::Result<void*> Symbol(const char* name) const;

  // Binds a function pointer by name.
  template <typename Fn>
  base::Error Bind(Fn*& out, const char* name) const {
    auto p = Symbol(name);
    if (!p) return p.error();
    out = reinterpret_cast<Fn*>(*p);
    return {};
  }

  bool IsOpen() const { return handle_ != nullptr; }
  const std::string& Version() const { return version_; }

  // Closes the library; later calls do nothing. Every pointer obtained from
  // it becomes invalid.
  void Close();

 private:
  explicit SherpaLib(void* handle) : handle_(handle) {}

  void* handle_ = nullptr;
  std::string version_;
};

}  // namespace platform

// Logging.
//
// Logf writes one line to the process log (standard error by default):
// "YYYY/MM/DD HH:MM:SS message" in local time. Lines from several threads
// never interleave.
//
// SLogger writes structured key=value lines for the capture library:
//   time=2026-12-14T08:15:56.123+03:00 level=INFO msg="track ended" track=me
// Values are written bare when they are plain words, otherwise quoted.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base {

using LogSink = std::function<void(std::string_view line)>;

// Replaces where process log lines go (nullptr: back to standard error).
// Returns the previous sink. For tests.
LogSink SetLogSink(LogSink sink);

void Log(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  Log(fmt::format(f, std::forward<Args>(args)...));
}

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

struct Attr {
  std::string key;
  std::string value;
  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const Error& e) : key(std::move(k)), value(e ? e.message() : "<nil>") {}
  Attr(std::string k, long long v) : key(std::move(k)), value(std::to_string(v)) {}
  Attr(std::string k, int v) : key(std::move(k)), value(std::to_string(v)) {}
};

class SLogger {
 public:
  // A logger that discards everything.
  SLogger() = default;
  // Writes lines at `min` and above to `sink` (nullptr: standard error).
  static SLogger Text(Level min = Level::kInfo, LogSink sink = nullptr);

  bool Enabled(Level l) const { return core_ && l >= core_->min; }
  void Log(Level l, std::string_view msg, std::vector<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::vector<Attr> attrs = {}) const { Log(Level::kDebug, msg, std::move(attrs)); }
  void Info(std::string_view msg, std::vector<Attr> attrs = {}) const { Log(Level::kInfo, msg, std::move(attrs)); }
  void Warn(std::string_view msg, std::vector<Attr> attrs = {}) const { Log(Level::kWarn, msg, std::move(attrs)); }
  void Error(std::string_view msg, std::vector<Attr> attrs = {}) const { Log(Level::kError, msg, std::move(attrs)); }

  // A logger that adds attrs to every line.
  SLogger With(std::vector<Attr> attrs) const;

 private:
  struct Core {
    Level min;
    LogSink sink;
  };
  std::shared_ptr<const Core> core_;
  std::vector<Attr> attrs_;
};

}  // namespace base

/*
 * Formats plain and structured log lines and sends each through one shared write path. Log stamps
 * a message with local time and always uses the process-wide sink. SLogger::Log checks the level,
 * builds the time, level, msg and attribute pairs, and passes its own sink. Emit serialises every
 * write behind one mutex, which SetLogSink also takes.
 */
#include "base/log.h"

#include <chrono>
#include <cstdio>
#include <mutex>

#include "base/quote.h"
#include "base/timefmt.h"

namespace base {

namespace {

std::mutex& LogMutex() {
  static std::mutex mu;
  return mu;
}

LogSink& Sink() {
  static LogSink sink;
  return sink;
}

void Emit(const LogSink& sink, const std::string& line) {
  std::lock_guard<std::mutex> l(LogMutex());
  // An empty per-logger sink defers to the process sink, and then to standard error; the sink runs
  // with the log mutex held, so lines from several threads stay whole.
  const LogSink& s = sink ? sink : Sink();
  if (s) {
    s(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// A value is quoted when it is empty, holds spaces, '=', '"' or control
// characters, or is not valid UTF-8; Cyrillic alone does not need quotes.
bool NeedsQuote(std::string_view v) {
  if (v.empty() || !ValidUtf8(v)) return true;
  // Every byte up to and including space is a control character or a space; bytes of multi-byte
  // characters are above 0x7F and pass this check.
  for (unsigned char c : v)
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7F) return true;
  return false;
}

void AppendValue(std::string& out, std::string_view v) {
  if (NeedsQuote(v))
    out += Quote(v);
  else
    out += v;
}

}  // namespace

LogSink SetLogSink(LogSink sink) {
  std::lock_guard<std::mutex> l(LogMutex());
  LogSink old = std::move(Sink());
  Sink() = std::move(sink);
  return old;
}

void Log(std::string_view message) {
  std::string line = FormatLocal(std::chrono::system_clock::now(), "%Y/%m/%d %H:%M:%S");
  line += ' ';
  line += message;
  // Adds a newline only when the message lacks one, so "done\n" is not doubled.
  if (line.empty() || line.back() != '\n') line += '\n';
  Emit(nullptr, line);
}

SLogger SLogger::Text(Level min, LogSink sink) {
  SLogger l;
  l.core_ = std::make_shared<const Core>(Core{min, std::move(sink)});
  return l;
}

SLogger SLogger::With(std::vector<Attr> attrs) const {
  SLogger l = *this;
  for (auto& a : attrs) l.attrs_.push_back(std::move(a));
  return l;
}

void SLogger::Log(Level lv, std::string_view msg, std::vector<Attr> attrs) const {
  if (!Enabled(lv)) return;
  // Levels between the named ones round down: 2 prints INFO, 6 prints WARN, and anything below 0
  // prints DEBUG.
  const char* name = lv >= Level::kError  ? "ERROR"
                     : lv >= Level::kWarn ? "WARN"
                     : lv >= Level::kInfo ? "INFO"
                                          : "DEBUG";
  std::string line = "time=" + FormatRFC3339Nano(std::chrono::system_clock::now());
  line += " level=";
  line += name;
  line += " msg=";
  AppendValue(line, msg);
  auto add = [&](const Attr& a) {
    line += ' ';
    line += a.key;
    line += '=';
    AppendValue(line, a.value);
  };
  // Attributes from With come before the call's own, and a key present in both is written twice.
  for (const auto& a : attrs_) add(a);
  for (const auto& a : attrs) add(a);
  line += '\n';
  Emit(core_->sink, line);
}

}  // namespace base

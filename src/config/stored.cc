/*
 * Reads and rewrites the small settings file the program keeps for the microphone choice. Open
 * builds the object, then sets mic_ from each "mic = value" line, so the last such line wins; a
 * missing file leaves the choice empty. SetMic checks the trimmed name, then under mu_ rewrites
 * the whole file and changes mic_ only afterwards.
 */
#include "config/stored.h"

#include <algorithm>

#include "base/files.h"

namespace config {

const base::Error ErrBadSetting = base::Error::Sentinel("недопустимое значение");

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

base::Result<std::shared_ptr<Stored>> Stored::Open(std::string path) {
  std::shared_ptr<Stored> s(new Stored(std::move(path)));
  auto text = base::ReadFile(s->path_);
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist)) return s;
    return text.error();
  }
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    // With no newline left, substr takes all the rest, so a last line without LF is still read.
    std::string_view line = Trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (Trim(line.substr(0, eq)) == "mic") s->mic_ = std::string(Trim(line.substr(eq + 1)));
  }
  return s;
}

std::shared_ptr<Stored> Stored::Empty() { return std::shared_ptr<Stored>(new Stored("")); }

std::string Stored::Mic() const {
  std::lock_guard lock(mu_);
  return mic_;
}

base::Error Stored::SetMic(std::string_view source) {
  source = Trim(source);
  if (source.size() > 1024) return base::Errorf("{}: имя источника длиннее 1024 байт", ErrBadSetting);
  // The cast keeps UTF-8 bytes, which are negative as plain char, from counting as control
  // characters.
  if (std::any_of(source.begin(), source.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
    return base::Errorf("{}: в имени источника управляющий символ", ErrBadSetting);
  }
  std::lock_guard lock(mu_);
  if (path_.empty()) return base::Error::New("настройки негде хранить: папка данных не определена");
  // Only the mic line is written, so other keys or comments in the old file are not kept.
  std::string text = "# Written by rechevik when a setting is changed on its page.\nmic = " + std::string(source) + "\n";
  if (size_t slash = path_.rfind('/'); slash != std::string::npos && slash > 0) {
    if (base::Error err = base::MkdirAll(path_.substr(0, slash), 0700)) return err;
  }
  if (base::Error err = base::ReplaceFile(path_, text, {.mode = 0600})) return err;
  mic_ = std::string(source);
  return {};
}

}  // namespace config

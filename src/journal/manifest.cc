#include "journal/manifest.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <charconv>
#include <cmath>
#include <chrono>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json_writer.h"
#include "base/unique_fd.h"
#include "journal/names.h"
#include "journal/stored_time.h"

namespace journal {

namespace {

constexpr char kIndent[] = "  ";

void WriteTime(base::JsonWriter& w, std::string_view key, base::SysTime t) {
  w.Key(key).String(base::FormatRFC3339Nano(t));
}

// Reads the whole file `name` in dirFd without following a final link.
// A missing file gives nullopt and no error; one longer than `limit` bytes
// fails with ErrFileTooLarge. Whatever opens is read, as the manifest
// always was: a folder in its place fails, a FIFO reads as empty.
base::Result<std::optional<std::string>> ReadFileAt(int dirFd, const std::string& dir,
                                                    const char* name,
                                                    size_t limit = SIZE_MAX) {
  auto bytes = base::ReadFileAt(dirFd, name, dir.empty() ? name : base::JoinPath({dir, name}),
                                {.limit = limit, .followLink = false, .regularOnly = false});
  if (!bytes) {
    if (base::Is(bytes.error(), base::ErrNotExist)) return std::optional<std::string>();
    return bytes.error();
  }
  return std::optional<std::string>(std::move(*bytes));
}

// --- Raw JSON members -------------------------------------------------------
//
// A manifest's members are carried over as they were stored (a number keeps
// its digits, a string its escapes); only the layout is redone. The input
// has already been accepted by the JSON parser, so the scanner below can
// rely on its shape.

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// Index just past the string literal starting at s[i] == '"'.
size_t EndOfString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// Index just past the value starting at s[i].
size_t EndOfValue(std::string_view s, size_t i) {
  if (s[i] == '"') return EndOfString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = EndOfString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' &&
         s[i] != '\t' && s[i] != '\n' && s[i] != '\r')
    ++i;
  return i;
}

// Copies a string literal, escaping the characters every JSON we write
// escapes (<, >, &, U+2028, U+2029) and keeping all other bytes.
void AppendRawString(std::string& out, std::string_view lit) {
  for (size_t i = 0; i < lit.size(); ++i) {
    char c = lit[i];
    if (c == '\\') {
      out.append(lit.substr(i, 2));
      ++i;
    } else if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < lit.size() && lit[i + 1] == '\x80' &&
               (lit[i + 2] == '\xA8' || lit[i + 2] == '\xA9')) {
      out += lit[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
}

// The value re-laid out with two-space indentation, as if it stood at
// nesting `level`.
std::string Relayout(std::string_view v, int level) {
  std::string out;
  auto newline = [&](int l) {
    out += '\n';
    for (int k = 0; k < l; ++k) out += kIndent;
  };
  bool opened = false;  // just after '{' or '['
  for (size_t i = SkipSpace(v, 0); i < v.size(); i = SkipSpace(v, i)) {
    char c = v[i];
    bool closing = c == '}' || c == ']';
    if (opened && !closing) newline(level);
    if (c == '{' || c == '[') {
      out += c;
      ++level;
      opened = true;
      ++i;
      continue;
    }
    if (closing) {
      --level;
      if (!opened) newline(level);
      out += c;
    } else if (c == ',') {
      out += ',';
      newline(level);
    } else if (c == ':') {
      out += ": ";
    } else if (c == '"') {
      size_t end = EndOfString(v, i);
      AppendRawString(out, v.substr(i, end - i));
      opened = false;
      i = end;
      continue;
    } else {
      size_t end = EndOfValue(v, i);
      out.append(v.substr(i, end - i));
      opened = false;
      i = end;
      continue;
    }
    opened = false;
    ++i;
  }
  return out;
}

// The members of a JSON object as (decoded name, raw value); a later
// duplicate replaces an earlier one. nullopt when `text` is not an object.
std::optional<std::map<std::string, std::string>> RawMembers(std::string_view text) {
  if (!nlohmann::json::accept(text)) return std::nullopt;
  size_t i = SkipSpace(text, 0);
  std::map<std::string, std::string> members;
  if (text.compare(i, 4, "null") == 0) return members;
  if (text[i] != '{') return std::nullopt;
  i = SkipSpace(text, i + 1);
  while (i < text.size() && text[i] == '"') {
    size_t keyEnd = EndOfString(text, i);
    std::string key = nlohmann::json::parse(text.substr(i, keyEnd - i)).get<std::string>();
    i = SkipSpace(text, keyEnd) + 1;  // past ':'
    i = SkipSpace(text, i);
    size_t valueEnd = EndOfValue(text, i);
    members[key] = std::string(text.substr(i, valueEnd - i));
    i = SkipSpace(text, valueEnd);
    if (i < text.size() && text[i] == ',') i = SkipSpace(text, i + 1);
  }
  return members;
}

// Holds the folder's manifest lock: every read-change-replace of one
// folder's manifest runs under it, so a rename that overlaps the end of a
// recording can neither lose the tracks the session writes nor be lost
// itself. It is a lock on the open folder, so it also keeps out another
// copy of the program.
class ManifestLock {
 public:
  explicit ManifestLock(int dirFd) : fd_(dirFd) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~ManifestLock() { ::flock(fd_, LOCK_UN); }
  ManifestLock(const ManifestLock&) = delete;
  ManifestLock& operator=(const ManifestLock&) = delete;

 private:
  int fd_;
};

// Writes members (raw values) as one object, names in byte order.
base::Result<std::string> EncodeMembers(const std::map<std::string, std::string>& members) {
  base::JsonWriter w(kIndent);
  w.BeginObject();
  for (const auto& [key, raw] : members) w.Key(key).Raw(Relayout(raw, 1));
  w.EndObject();
  return w.Finish();
}

// The members of dirFd's manifest as stored; empty when there is no file or
// it is not a JSON object.
base::Result<std::map<std::string, std::string>> ReadMembersAt(int dirFd, const std::string& dir) {
  auto read = ReadFileAt(dirFd, dir, kManifestFile);
  if (!read) return base::Errorf("читаем manifest.json: {}", read.error());
  if (read->has_value()) {
    if (auto parsed = RawMembers(**read)) return std::move(*parsed);
  }
  return std::map<std::string, std::string>{};
}

// Replaces dir/name with `json` plus one newline, atomically and durably.
base::Error WriteJSONAtomicAt(int dirFd, const std::string& dir, const std::string& name,
                              std::string_view json) {
  std::string bytes(json);
  bytes += '\n';
  return base::ReplaceFileAt(dirFd, dir, name, bytes);
}

}  // namespace

double DurationSeconds(base::SysTime start, base::SysTime end) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
  // Whole seconds and the remainder separately, so long recordings keep
  // their nanoseconds.
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

base::Result<std::string> EncodeManifest(const Manifest& m) {
  base::JsonWriter w(kIndent);
  w.BeginObject();
  w.Key("version").Int(m.version);
  w.Key("session_id").String(m.sessionId);
  WriteTime(w, "started_at", m.startedAt);
  WriteTime(w, "ended_at", m.endedAt);
  // Plain decimal even where JSON numbers would switch to an exponent.
  if (!std::isfinite(m.durationSeconds))
    return base::Errorf("{}: duration_seconds {}", base::ErrUnsupportedValue, m.durationSeconds);
  char num[400];
  auto conv = std::to_chars(num, num + sizeof num, m.durationSeconds, std::chars_format::fixed);
  w.Key("duration_seconds").Raw(std::string_view(num, conv.ptr - num));
  w.Key("tracks").BeginArray();
  for (const TrackManifest& t : m.tracks) {
    w.BeginObject();
    w.Key("label").String(t.label);
    w.Key("path").String(t.path);
    w.Key("format").BeginObject();
    w.Key("sample_rate").Int(t.format.sampleRate);
    w.Key("channels").Int(t.format.channels);
    w.Key("bits_per_sample").Int(t.format.bitsPerSample);
    w.Key("float").Bool(t.format.isFloat);
    w.EndObject();
    WriteTime(w, "started_at", t.startedAt);
    WriteTime(w, "ended_at", t.endedAt);
    w.Key("frames_written").Uint(t.framesWritten);
    w.Key("bytes_written").Uint(t.bytesWritten);
    w.Key("drops").Uint(t.drops);
    w.Key("error");
    if (t.error) {
      w.String(*t.error);
    } else {
      w.Null();
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  std::string text = TRY(w.Finish());
  text += '\n';
  return text;
}

base::Error WriteManifestJSON(const std::string& path, const Manifest& m) {
  std::string bytes = TRY(EncodeManifest(m));
  return base::WriteFile(path, bytes);
}

base::Error UpdateManifestAt(int dirFd, const std::string& dir,
                             const std::function<void(ManifestMembers&)>& change) {
  ManifestLock lock(dirFd);
  ManifestMembers members = TRY(ReadMembersAt(dirFd, dir));
  change(members);
  std::string text = TRY(EncodeMembers(members));
  return WriteJSONAtomicAt(dirFd, dir, kManifestFile, text);
}

base::Error WriteSessionManifest(const std::string& dir, const Manifest& m) {
  std::string text = TRY(EncodeManifest(m));
  base::UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) return base::PathError("open", dir, errno);
  ManifestLock lock(dirFd.get());
  ManifestMembers kept = TRY(ReadMembersAt(dirFd.get(), dir));
  auto own = RawMembers(text);
  if (!own) return base::Error::New("manifest: не объект");
  bool foreign = false;
  for (const auto& [key, raw] : kept) foreign = foreign || !own->contains(key);
  if (foreign) {
    // Members others added while the recording ran (a rename's
    // human_name) stay; the session's own are replaced.
    for (auto& [key, raw] : *own) kept[key] = std::move(raw);
    text = TRY(EncodeMembers(kept));
  } else {
    text.pop_back();  // the atomic write adds the newline
  }
  return WriteJSONAtomicAt(dirFd.get(), dir, kManifestFile, text);
}

namespace {

// Sets one top-level member to raw JSON (none: removes it) and keeps every
// other member as it was stored.
base::Error WriteManifestMemberAt(int dirFd, const std::string& dir, const std::string& key,
                                  std::optional<std::string> raw) {
  return UpdateManifestAt(dirFd, dir, [&](ManifestMembers& m) {
    if (raw) m[key] = std::move(*raw);
    else m.erase(key);
  });
}

}  // namespace

base::Error WriteManifestNameAt(int dirFd, const std::string& dir, std::string_view humanName) {
  std::string name;
  base::AppendJsonString(name, humanName);
  return WriteManifestMemberAt(dirFd, dir, "human_name", std::move(name));
}

base::Error WriteManifestSpeakerNamesAt(int dirFd, const std::string& dir, const SpeakerNames& names) {
  base::JsonWriter w;
  w.BeginObject();
  bool any = false;
  for (const auto& [n, given] : names) {
    std::string name = sanitizeSpeakerName(given);
    if (name.empty()) continue;
    w.Key(std::to_string(n)).String(name);
    any = true;
  }
  w.EndObject();
  if (!any) return WriteManifestMemberAt(dirFd, dir, "speaker_names", std::nullopt);
  return WriteManifestMemberAt(dirFd, dir, "speaker_names", TRY(w.Finish()));
}

SpeakerNames ParseSpeakerNames(std::string_view bytes) {
  SpeakerNames out;
  auto j = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return out;
  auto it = j.find("speaker_names");
  if (it == j.end() || !it->is_object()) return out;
  for (const auto& [key, value] : it->items()) {
    if (!value.is_string() || value.get_ref<const std::string&>().empty()) continue;
    if (key.empty() || key.size() > 6 || key.find_first_not_of("0123456789") != std::string::npos) continue;
    int n = std::stoi(key);
    // A name edited into the file by hand is shown as a stored one would be.
    std::string name = sanitizeSpeakerName(value.get_ref<const std::string&>());
    if (n < 1 || name.empty()) continue;
    out[n] = std::move(name);
  }
  return out;
}

SpeakerNames ReadSpeakerNames(const std::string& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return {};
  auto bytes = ReadFileAt(fd.get(), dir, kManifestFile, 1 << 20);
  if (!bytes || !bytes->has_value()) return {};
  return ParseSpeakerNames(**bytes);
}

base::Error WriteManifestName(const std::string& dir, std::string_view humanName) {
  base::UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) return base::PathError("open", dir, errno);
  return WriteManifestNameAt(dirFd.get(), dir, humanName);
}

base::Error SystemRandom(std::span<uint8_t> out) {
  while (!out.empty()) {
    ssize_t n = ::getrandom(out.data(), out.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::SysError("getrandom", errno);
    }
    out = out.subspan(static_cast<size_t>(n));
  }
  return {};
}

base::Result<std::string> newMeetingName(base::SysTime start, const RandomSource& random) {
  uint8_t b[2];
  TRY(random(std::span(b)));
  return fmt::format("{}_{:02x}{:02x}", base::FormatLocal(start, "%Y-%m-%d_%H-%M"), b[0], b[1]);
}

base::Result<MeetingFolder> CreateMeetingDir(const std::string& root, base::SysTime start,
                                             const RandomSource& random) {
  if (base::Error err = base::MkdirAll(root, 0700)) return base::Errorf("создание папки встречи: {}", err);
  base::Error last;
  for (int attempt = 0; attempt < kMeetingNameAttempts; ++attempt) {
    auto name = newMeetingName(start, random);
    if (!name) return base::Errorf("генерация имени встречи: {}", name.error());
    std::string path = base::JoinPath({root, *name});
    if (::mkdir(path.c_str(), 0700) == 0) return MeetingFolder{std::move(*name), std::move(path)};
    last = base::PathError("mkdir", path, errno);
    if (!base::Is(last, base::ErrExist)) break;
  }
  return base::Errorf("создание папки встречи: {}", last);
}

std::optional<ManifestInfo> ParseManifestInfo(std::string_view bytes) {
  auto j = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  ManifestInfo info;
  if (j.is_null()) return info;
  if (!j.is_object()) return std::nullopt;
  auto time = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    auto text = StoredTimeWholeSeconds(it->get_ref<const std::string&>());
    if (!text) return false;
    out = std::move(*text);
    return true;
  };
  if (!time("started_at", info.startedAt) || !time("ended_at", info.endedAt)) return std::nullopt;
  if (auto it = j.find("duration_seconds"); it != j.end() && !it->is_null()) {
    if (!it->is_number()) return std::nullopt;
    info.durationSeconds = it->get<double>();
  }
  if (auto it = j.find("human_name"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    info.humanName = it->get<std::string>();
  }
  return info;
}

std::optional<ManifestInfo> ReadManifestInfoAt(int dirFd) {
  // A listing reads every manifest; a huge file is not a manifest.
  constexpr size_t kLimit = 1 << 20;
  auto bytes = ReadFileAt(dirFd, "", kManifestFile, kLimit);
  if (!bytes || !bytes->has_value()) return std::nullopt;
  return ParseManifestInfo(**bytes);
}

}  // namespace journal

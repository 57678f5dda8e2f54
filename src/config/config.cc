/*
 * Builds the program's Config: defaults from $HOME, from environment variables and from sound
 * files found near the executable, then overrides from a key = value file. Load looks for the file
 * in cwd and, if it is not there, in the data directory named by RECH_DATA_DIR or the system
 * default. Loader::ApplyFile checks the owner and mode of the open file, splits it into lines and
 * passes each key and value to Loader::ApplyKey. Empty values keep the current setting and unknown
 * keys are ignored; most keys refuse a bad value with an error naming the key, while a few clamp
 * it into range.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "base/files.h"
#include "base/quote.h"
#include "platform/base_dir.h"

namespace config {

namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// A longer line is refused rather than read into memory without bound.
constexpr size_t kMaxLineBytes = 64 * 1024;

// An unset variable and an empty one both give "", and callers treat both as not set.
std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// A missing or empty $HOME is an error, not a fallback.
base::Result<std::string> homeDir() {
  std::string home = envValue("HOME");
  if (home.empty()) return base::Error::New("$HOME is not defined");
  return home;
}

// An integer as the file writes it: an optional sign and decimal digits,
// nothing else. Out of the 64-bit range is not an integer either.
std::optional<int64_t> parseInt(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  // Empty text or a lone sign is not a number.
  if (i == s.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    int digit = s[i] - '0';
    if (__builtin_mul_overflow(v, 10, &v)) return std::nullopt;
    // A negative number is built by subtracting each digit, so -9223372036854775808 parses
    // although its positive form would overflow.
    if (__builtin_add_overflow(v, negative ? -digit : digit, &v)) return std::nullopt;
  }
  return v;
}

// n units of Unit as a Duration, or nothing when that does not fit.
template <typename Unit>
std::optional<Duration> durationOf(int64_t n) {
  int64_t ns;
  // The product of n and the ticks in one Unit is checked, so a huge count gives nothing instead
  // of wrapping.
  if (__builtin_mul_overflow(n, Duration(Unit(1)).count(), &ns)) return std::nullopt;
  return Duration(ns);
}

// Ties one sound path field to its file key, its environment variable and its default file name,
// so defaults and ApplyKey share one table.
struct SoundSetting {
  std::string Config::*field;
  std::string_view key;
  const char* env;
  std::string_view file;
};

// defaults reads the environment variable and file name of each entry, and ApplyKey matches its
// key.
constexpr SoundSetting kSounds[] = {
    {&Config::SoundDictationStartHold, "sound.dictation_start_hold", "RECH_SOUND_DICTATION_START_HOLD",
     "pop-window-high-tone.wav"},
    {&Config::SoundDictationStartContinuous, "sound.dictation_start_continuous",
     "RECH_SOUND_DICTATION_START_CONTINUOUS", "pending-notification.wav"},
    {&Config::SoundDictationReady, "sound.dictation_ready", "RECH_SOUND_DICTATION_READY",
     "soap-bubble-sound.wav"},
    {&Config::SoundDictationBufferOnly, "sound.dictation_buffer_only", "RECH_SOUND_DICTATION_BUFFER_ONLY",
     "system-message-notification.wav"},
    {&Config::SoundDictationContinuousEnd, "sound.dictation_continuous_end",
     "RECH_SOUND_DICTATION_CONTINUOUS_END", "completed-status-alert-notification-2.wav"},
    {&Config::SoundDictationEmpty, "sound.dictation_empty", "RECH_SOUND_DICTATION_EMPTY",
     "pop-window-click-menu-info-35.wav"},
    {&Config::SoundProgramStart, "sound.program_start", "RECH_SOUND_PROGRAM_START",
     "notification-welcome.wav"},
    {&Config::SoundDictationMetronome, "sound.dictation_metronome", "RECH_SOUND_DICTATION_METRONOME",
     "metronome-tick.wav"},
};

// The system's usual data directory.
base::Result<std::string> defaultDataDir(std::string_view os) {
  // On windows only LOCALAPPDATA is consulted; every other system builds the path on $HOME.
  if (os == "windows") {
    std::string local = envValue("LOCALAPPDATA");
    if (local.empty()) return base::Error::New("data.dir: LOCALAPPDATA не задан");
    return base::JoinPath({local, "rechevik"});
  }
  auto home = homeDir();
  if (!home) return base::Errorf("data.dir: домашний каталог не определён: {}", home.error());
  // darwin uses the Library folder; linux and any other name get the .local/share folder.
  if (os == "darwin") return base::JoinPath({*home, "Library/Application Support/rechevik"});
  return base::JoinPath({*home, ".local/share/rechevik"});
}

// An on/off setting; empty keeps the default.
base::Error setSwitch(std::string_view key, std::string_view value, bool& out) {
  if (value.empty()) return {};
  std::string v;
  // Matching ignores case, so ON and Yes are accepted.
  for (char c : value) v += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (v == "on" || v == "true" || v == "yes" || v == "1") {
    out = true;
  } else if (v == "off" || v == "false" || v == "no" || v == "0") {
    out = false;
  } else {
    return base::Error::New(fmt::format("{}: нужно on или off, получили {}", key, base::Quote(value)));
  }
  return {};
}

bool knownOS(std::string_view os) { return os == "darwin" || os == "linux" || os == "windows"; }

}  // namespace

// Applies the lines of the file to a configuration.
class Loader {
 public:
  static base::Error ApplyFile(Config& cfg, const std::string& path);
  static base::Error ApplyKey(Config& cfg, std::string_view key, std::string_view value);
};

// The address is always the loopback one, with the configured port.
std::string Config::ListenAddr() const { return "127.0.0.1:" + std::to_string(port); }

// Precedence: the file's key for that OS, then RECH_DATA_DIR, then the system default; an unknown
// OS name fails before any lookup.
base::Result<std::string> Config::dataDirFor(std::string_view os) const {
  if (!knownOS(os)) return base::Error::New(fmt::format("data.dir: неизвестная ОС {}", base::Quote(os)));
  // Only the field for the requested OS counts, so a value set only for linux has no effect when
  // darwin is asked for.
  const std::string& fromFile = os == "darwin" ? dataDirDarwin : os == "linux" ? dataDirLinux : dataDirWindows;
  if (!fromFile.empty()) return fromFile;
  std::string fromEnv = envValue("RECH_DATA_DIR");
  if (!fromEnv.empty()) return fromEnv;
  return defaultDataDir(os);
}

base::Result<std::string> Config::ModelsDir() const {
  std::string dir = TRY(dataDirFor(kRunningOS));
  return base::JoinPath({dir, "models"});
}

base::Result<std::string> expandTilde(std::string_view p) {
  // Only a leading ~ alone or ~/ is expanded; ~user and any other text come back unchanged.
  if (p != "~" && !p.starts_with("~/")) return std::string(p);
  std::string home = TRY(homeDir());
  if (p == "~") return home;
  // substr(2) drops the '~/', so '~/x' becomes x under the home folder.
  return base::JoinPath({home, p.substr(2)});
}

std::string resolveSoundDefault(const std::optional<std::string>& exeDir, const std::string& cwd,
                                std::string_view name) {
  std::string local = base::JoinPath({cwd, "assets/sounds", name});
  if (!exeDir) return local;
  // With a known executable folder, the share folder beside its parent is tried first and used
  // only if the file exists there; otherwise the cwd copy is used.
  return platform::FirstExisting({base::JoinPath({*exeDir, "..", "share/rechevik/sounds", name})})
      .value_or(local);
}

base::Result<Config> defaults(const std::string& cwd) {
  std::string home = TRY(homeDir());
  std::optional<std::string> exeDir;
  // Failing to find the executable's folder is not an error; sounds then come from cwd.
  if (auto dir = platform::ExecutableDir()) exeDir = *dir;

  Config cfg;
  cfg.RecordsDir = base::JoinPath({home, "Записи звонков"});
  cfg.DictationKeycode = 108;  // right Alt among X key codes
  cfg.DictationHoldThreshold = milliseconds(300);
  cfg.DictationClickWindow = milliseconds(400);
  cfg.DictationMaxDuration = minutes(30);
  cfg.DictationChunkSilence = milliseconds(800);
  cfg.DictationMetronomeInterval = Duration::zero();
  cfg.AsrOrtLib = envValue("RECH_ORT_LIB");
  cfg.DiarizeLib = envValue("RECH_DIARIZE_LIB");
  cfg.ModelsMirror = envValue("RECH_MODELS_MIRROR");
  cfg.ModelsCatalog = envValue("RECH_MODELS_CATALOG");

  cfg.AsrIdleTimeout = minutes(15);
  // The variable counts only as a whole number of at least 1 that fits in a Duration; anything
  // else silently keeps 15 minutes.
  if (auto n = parseInt(envValue("RECH_ASR_IDLE_MINUTES")); n && *n >= 1) {
    if (auto d = durationOf<minutes>(*n)) cfg.AsrIdleTimeout = *d;
  }

  for (const SoundSetting& s : kSounds) {
    std::string fromEnv = envValue(s.env);
    // A set environment variable wins over the located default file.
    cfg.*s.field = fromEnv.empty() ? resolveSoundDefault(exeDir, cwd, s.file) : fromEnv;
  }
  return cfg;
}

namespace {

// The file can name a shell command and libraries to load into the
// program, so like ssh with its configuration only a file that no one but
// its user (or root) can change is read.
base::Error checkTrusted(int fd, const std::string& path) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return base::PathError("stat", path, errno);
  // The check runs on the open descriptor, so the file checked is the one that is read even if the
  // path is replaced meanwhile.
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return base::Error::New(
        fmt::format("{}: файл принадлежит другому пользователю (uid {}) и не читается", path, st.st_uid));
  }
  // Group or other write permission refuses the file: 0664 fails and 0644 passes.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    return base::Error::New(fmt::format(
        "{}: файл могут менять другие пользователи (права {:04o}) и он не читается; исправить: chmod go-w {}",
        path, st.st_mode & 07777, path));
  }
  return {};
}

}  // namespace

base::Result<Config> Load(const std::string& cwd) {
  // Defaults come first, so a missing $HOME fails Load even when there is no file.
  Config cfg = TRY(defaults(cwd));

  std::string path = base::JoinPath({cwd, kFileName});
  struct stat st{};
  // Any stat failure other than absence, such as permission denied, is returned as it is.
  if (::stat(path.c_str(), &st) != 0) {
    base::Error err = base::PathError("stat", path, errno);
    if (!base::Is(err, base::ErrNotExist)) return err;

    // The data directory comes from the environment alone here: the file
    // that could name another one has not been read.
    std::string dataDir = envValue("RECH_DATA_DIR");
    if (dataDir.empty()) {
      auto d = defaultDataDir(kRunningOS);
      // With no data directory there is no second place to look, so the defaults are returned.
      if (!d) return cfg;
      dataDir = *d;
    }
    path = base::JoinPath({dataDir, kFileName});
    if (::stat(path.c_str(), &st) != 0) {
      err = base::PathError("stat", path, errno);
      if (base::Is(err, base::ErrNotExist)) return cfg;
      return err;
    }
  }
  // A directory with the file's name is refused here, before it is opened.
  if (S_ISDIR(st.st_mode)) return base::Error::New(fmt::format("читать {}: это каталог", path));

  TRY(Loader::ApplyFile(cfg, path));
  return cfg;
}

base::Error Loader::ApplyFile(Config& cfg, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // From here on Closer closes the descriptor on every return.
  if (fd < 0) return base::PathError("open", path, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  TRY(checkTrusted(fd, path));

  std::string line;
  int lineNo = 0;
  auto applyLine = [&](std::string_view raw) -> base::Error {
    // CRLF line endings are accepted.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string_view text = base::TrimSpace(raw);
    if (text.empty() || text[0] == '#') return {};
    size_t eq = text.find('=');
    // A line without = is skipped silently.
    if (eq == std::string_view::npos) return {};
    // Only the first = splits the line, so a value may itself contain =.
    std::string_view key = base::TrimSpace(text.substr(0, eq));
    std::string_view value = base::TrimSpace(text.substr(eq + 1));
    // One pair of surrounding quotes is removed; inner quotes stay and no escapes are read.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return ApplyKey(cfg, key, value);
  };

  // The file is read in 16 KiB chunks, and a line that spans chunks is gathered in line.
  char buf[1 << 14];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathError("read", path, errno);
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      line.append(chunk.substr(0, nl));
      // Checked after every append, so a line without a newline is refused as soon as it passes 64
      // KiB instead of growing.
      if (line.size() > kMaxLineBytes) {
        return base::Error::New(fmt::format("читать {}: строка {} длиннее 64 КиБ", path, lineNo + 1));
      }
      // No newline in the rest of the chunk: the partial line waits for the next read.
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      // lineNo counts finished lines, which is why the length error above reports lineNo + 1, the
      // line being read.
      ++lineNo;
      if (base::Error err = applyLine(line)) return err;
      line.clear();
    }
  }
  // A last line without a final newline is still applied.
  if (!line.empty()) return applyLine(line);
  return {};
}

base::Error Loader::ApplyKey(Config& cfg, std::string_view key, std::string_view value) {
  auto setPath = [&](std::string& field) -> base::Error {
    if (value.empty()) return {};
    auto p = expandTilde(value);
    if (!p) return p.error();
    field = *p;
    return {};
  };
  auto millisAtLeastOne = [&](Duration& field) -> base::Error {
    if (value.empty()) return {};
    auto n = parseInt(value);
    // Zero, negatives, non-numbers and counts too large for a Duration all get the same error.
    std::optional<Duration> d = n && *n >= 1 ? durationOf<milliseconds>(*n) : std::nullopt;
    if (!d) {
      return base::Error::New(
          fmt::format("{}: нужно целое число миллисекунд > 0, получили {}", key, base::Quote(value)));
    }
    field = *d;
    return {};
  };

  if (key == "records.dir") return setPath(cfg.RecordsDir);
  if (key == "post.command") {
    // Stored as given, so an empty value clears the command.
    cfg.PostCommand = value;
    return {};
  }
  if (key == "ports.server") {
    if (value.empty()) return {};
    auto n = parseInt(value);
    if (!n || *n < 1 || *n > 65535) {
      return base::Error::New(
          fmt::format("ports.server: нужно число 1–65535, не адрес, получили {}", base::Quote(value)));
    }
    cfg.port = static_cast<int>(*n);
    return {};
  }
  if (key == "RECH_MIC") {
    // Stored as given; an empty value clears the override.
    cfg.MicOverride = value;
    return {};
  }
  if (key == "RECH_MONITOR") {
    cfg.MonitorOverride = value;
    return {};
  }
  if (key == "dictation.keycode") {
    if (value.empty()) return {};
    auto n = parseInt(value);
    if (!n || *n < 8 || *n > 255) {
      return base::Error::New(
          fmt::format("dictation.keycode: нужно целое 8..255, получили {}", base::Quote(value)));
    }
    cfg.DictationKeycode = static_cast<int>(*n);
    return {};
  }
  if (key == "dictation.hold_ms") return millisAtLeastOne(cfg.DictationHoldThreshold);
  if (key == "dictation.click_window_ms") return millisAtLeastOne(cfg.DictationClickWindow);
  if (key == "dictation.max_minutes") {
    if (value.empty()) return {};
    auto n = parseInt(value);
    if (!n) {
      return base::Error::New(
          fmt::format("dictation.max_minutes: нужно целое число минут, получили {}", base::Quote(value)));
    }
    // Below 1 falls back to 30 and above 180 is cut to 180: 0 gives 30 and 500 gives 180.
    int64_t m = *n < 1 ? 30 : *n > 180 ? 180 : *n;
    cfg.DictationMaxDuration = minutes(m);
    return {};
  }
  if (key == "dictation.chunk_silence_ms") {
    if (value.empty()) return {};
    auto n = parseInt(value);
    // Invalid text or a value below 1 becomes 800, then the result is held within 400..3000: 100
    // gives 400, 5000 gives 3000, abc gives 800.
    int64_t ms = !n || *n < 1 ? 800 : *n;
    ms = ms < 400 ? 400 : ms > 3000 ? 3000 : ms;
    cfg.DictationChunkSilence = milliseconds(ms);
    return {};
  }
  if (key == "dictation.metronome_seconds") {
    if (value.empty()) return {};
    auto n = parseInt(value);
    // Invalid text or a value below 1 gives 0, and anything over 3600 is cut to 3600.
    int64_t s = !n || *n < 1 ? 0 : *n > 3600 ? 3600 : *n;
    cfg.DictationMetronomeInterval = seconds(s);
    return {};
  }
  if (key == "dictation.paste_keys") {
    if (value.empty()) return {};
    std::string v;  // "Ctrl + Shift + V" reads as ctrl+shift+v
    for (char c : value) {
      if (c != ' ') v += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (v == "ctrl+v") {
      cfg.DictationPasteChord = PasteChord::kCtrlV;
    } else if (v == "ctrl+shift+v" || v == "shift+ctrl+v") {
      cfg.DictationPasteChord = PasteChord::kCtrlShiftV;
    } else {
      return base::Error::New(fmt::format("dictation.paste_keys: нужно ctrl+v или ctrl+shift+v, получили {}",
                                          base::Quote(value)));
    }
    return {};
  }
  if (key == "processing.auto") return setSwitch(key, value, cfg.ProcessingAuto);
  if (key == "processing.live_lowest") return setSwitch(key, value, cfg.LiveLowestPriority);
  if (key == "import.max_mb") {
    if (value.empty()) return {};
    auto n = parseInt(value);
    // Up to 1 TiB: the limit is in whole MiB and must not overflow.
    if (!n || *n < 1 || *n > (int64_t(1) << 20)) {
      return base::Error::New(
          fmt::format("import.max_mb: нужно целое число МиБ от 1 до 1048576, получили {}", base::Quote(value)));
    }
    // Shifting by 20 turns MiB into bytes: 100 gives 104857600.
    cfg.ImportMaxBytes = uint64_t(*n) << 20;
    return {};
  }
  if (key == "asr.ort_lib") return setPath(cfg.AsrOrtLib);
  if (key == "asr.idle_minutes") {
    if (value.empty()) return {};
    auto n = parseInt(value);
    // The same rule as RECH_ASR_IDLE_MINUTES in defaults, except that a bad value here is an error
    // rather than ignored.
    std::optional<Duration> d = n && *n >= 1 ? durationOf<minutes>(*n) : std::nullopt;
    if (!d) {
      return base::Error::New(
          fmt::format("asr.idle_minutes: нужно целое число минут > 0, получили {}", base::Quote(value)));
    }
    cfg.AsrIdleTimeout = *d;
    return {};
  }
  if (key == "diarize.lib") return setPath(cfg.DiarizeLib);
  if (key == "data.dir.darwin") return setPath(cfg.dataDirDarwin);
  if (key == "data.dir.linux") return setPath(cfg.dataDirLinux);
  if (key == "data.dir.windows") return setPath(cfg.dataDirWindows);
  if (key == "models.mirror") {
    // Unlike the path keys, the mirror is not tilde-expanded; an empty value keeps the current
    // one.
    if (!value.empty()) cfg.ModelsMirror = value;
    return {};
  }
  if (key == "models.catalog") return setPath(cfg.ModelsCatalog);
  if (key == "panel.icon") {
    if (value.empty()) return {};
    std::string v;
    for (char c : value) v += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The same words as setSwitch accepts, matched without regard to case.
    if (v == "on" || v == "true" || v == "yes" || v == "1") {
      cfg.PanelIcon = true;
    } else if (v == "off" || v == "false" || v == "no" || v == "0") {
      cfg.PanelIcon = false;
    } else {
      return base::Error::New(fmt::format("panel.icon: нужно on или off, получили {}", base::Quote(value)));
    }
    return {};
  }
  // Sound keys are matched last, through the kSounds table.
  for (const SoundSetting& s : kSounds) {
    if (key == s.key) return setPath(cfg.*s.field);
  }
  return {};  // unknown keys are someone else's, or a newer version's
}

}  // namespace config

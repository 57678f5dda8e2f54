// The program's configuration, read once at start-up.
//
// Three layers, later ones winning: built-in defaults, environment variables
// (only for the settings that have one), then the optional key = value file
// ".env.rechev" — from the working directory, else from the data directory.
// Nothing is re-read while the program runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace config {

using Duration = std::chrono::nanoseconds;

// The name of the configuration file.
inline constexpr std::string_view kFileName = ".env.rechev";

// The keys that paste dictated text: Ctrl+V, or Ctrl+Shift+V for
// terminals.
enum class PasteChord { kCtrlV, kCtrlShiftV };

class Config {
 public:
  std::string RecordsDir;   // meeting root
  std::string PostCommand;  // run after a transcript is ready; empty = none
  std::string MicOverride;      // microphone source name; empty = default
  std::string MonitorOverride;  // system-audio source name; empty = default
  int DictationKeycode = 0;     // X key code, 8..255
  Duration DictationHoldThreshold{};
  Duration DictationClickWindow{};
  Duration DictationMaxDuration{};
  Duration DictationChunkSilence{};
  Duration DictationMetronomeInterval{};  // zero = off
  PasteChord DictationPasteChord = PasteChord::kCtrlV;
  // The processing job runs by itself after every recording.
  bool ProcessingAuto = true;
  // The largest file the page or `rechevik import` may send to become a
  // meeting (import.max_mb, in MiB).
  uint64_t ImportMaxBytes = uint64_t(4096) << 20;
  // The live transcript helper runs at the lowest priority (off: at the
  // usual one, for a machine that is never idle, such as a test run).
  bool LiveLowestPriority = true;
  std::string AsrOrtLib;                  // empty = search
  Duration AsrIdleTimeout{};
  std::string DiarizeLib;  // empty = search
  std::string SoundDictationStartHold;
  std::string SoundDictationStartContinuous;
  std::string SoundDictationReady;
  std::string SoundDictationBufferOnly;
  std::string SoundDictationContinuousEnd;
  std::string SoundDictationEmpty;
  std::string SoundProgramStart;
  std::string SoundDictationMetronome;
  // Where model files are downloaded from instead of their usual hosts;
  // empty = the catalog's own addresses.
  std::string ModelsMirror;
  // A catalog document of the user's own in place of the built-in one
  // (other files, digests or locations); empty = the built-in catalog.
  std::string ModelsCatalog;
  // The icon in the desktop's panel (status notifier item); off = none.
  bool PanelIcon = true;

  // "127.0.0.1:<port>".
  std::string ListenAddr() const;

  // The data directory for the operating system named "darwin", "linux" or
  // "windows": the file's data.dir.<os> value, else RECH_DATA_DIR, else the
  // system's usual place.
  base::Result<std::string> dataDirFor(std::string_view os) const;

  // The folder "models" inside the data directory of the running system.
  base::Result<std::string> ModelsDir() const;

 private:
  friend class Loader;

  int port = 8788;
  std::string dataDirDarwin;
  std::string dataDirLinux;
  std::string dataDirWindows;
};

// Builds the configuration for a process whose working directory is cwd.
// On error there is no configuration at all: the caller stops.
base::Result<Config> Load(const std::string& cwd);

// The built-in defaults with the environment applied.
base::Result<Config> defaults(const std::string& cwd);

// "~" → home, "~/rest" → home joined with rest (normalised); anything else
// unchanged. Fails only when home is needed and unknown.
base::Result<std::string> expandTilde(std::string_view p);

// The file `name` in exeDir/../share/rechevik/sounds when exeDir is known
// and the file is there, else in cwd/assets/sounds (whether it exists or not).
std::string resolveSoundDefault(const std::optional<std::string>& exeDir, const std::string& cwd,
                                std::string_view name);

// The name of the running operating system as dataDirFor knows it.
inline constexpr std::string_view kRunningOS = "linux";

}  // namespace config

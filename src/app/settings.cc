/*
 * Builds the settings sheet the page shows. Sheet captures, once in its constructor, what does not
 * change while the program runs: folders, the configuration file, session kind, desktop, dictation
 * keys and the listening port. View then adds the live values on every call: the stored
 * microphone, dictated texts, panel presence, the GNOME key and the sound sources. The setters
 * pass on to the stored choices or the GNOME key helpers and log each success.
 */
#include "app/settings.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>

#include "app/gnome_key.h"
#include "base/files.h"
#include "base/log.h"
#include "platform/base_dir.h"
#include "platform/dbus/mutter.h"
#include "platform/wayland/connection.h"
#include "tapedeck/pulse/sources.h"

namespace app {

namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class Sheet final : public handler::Settings {
 public:
  Sheet(const config::Config& cfg, std::shared_ptr<config::Stored> stored, SettingsFacts facts)
      : stored_(std::move(stored)), dictated_(std::move(facts.dictated)) {
    fixed_.recordsDir = cfg.RecordsDir;
    if (auto d = cfg.dataDirFor(config::kRunningOS)) fixed_.dataDir = *d;
    if (auto d = cfg.ModelsDir()) fixed_.modelsDir = *d;
    // The file the configuration came from, or where one would be read.
    std::string inCwd = base::JoinPath({facts.cwd, std::string(config::kFileName)});
    // The working folder's file wins when it exists, and also when there is no data directory; for
    // example, cwd /w without the file and dataDir /d gives /d/ followed by kFileName.
    fixed_.configFile = Exists(inCwd) || fixed_.dataDir.empty()
                            ? inCwd
                            : base::JoinPath({fixed_.dataDir, std::string(config::kFileName)});
    fixed_.settingsFile = stored_->Path();
    fixed_.micFixed = cfg.MicOverride;
    fixed_.dictationOn = facts.dictationOn;
    fixed_.dictationOff = facts.dictationOff;
    const char* display = std::getenv("DISPLAY");
    // Wayland is checked first; otherwise the session counts as x11 only when DISPLAY is set and
    // non-empty, and stays empty when neither holds.
    fixed_.session = platform::wayland::SessionIsWayland() ? "wayland" : display && *display ? "x11" : "";
    if (const char* d = std::getenv("XDG_CURRENT_DESKTOP")) fixed_.desktop = Lower(d);
    fixed_.keycode = cfg.DictationKeycode;
    fixed_.pasteKeys = cfg.DictationPasteChord == config::PasteChord::kCtrlShiftV ? "ctrl+shift+v" : "ctrl+v";
    fixed_.insertPath = facts.insertPath;
    const std::string addr = cfg.ListenAddr();
    port_ = std::atoi(addr.c_str() + addr.rfind(':') + 1);
  }

  handler::SettingsView View() override {
    // A failure to read the GNOME key or to list sources goes into the view's error fields instead
    // of failing the whole view.
    handler::SettingsView v = fixed_;
    v.micChosen = stored_->Mic();
    if (dictated_) v.dictated = dictated_();
    v.panelShown = platform::mutter::SessionBusHas("org.kde.StatusNotifierWatcher");
    // The GNOME key is only queried when dictation inserts through GNOME.
    if (v.insertPath == "gnome") {
      if (auto key = CurrentGnomeKey()) {
        v.gnomeKey = key->binding;
        v.gnomeKeyMode = key->mode;
      } else {
        v.gnomeKeyError = key.error().message();
      }
    }
    if (auto list = tapedeck::pulse::ListSources()) {
      v.micDefault = list->defaultSource;
      for (auto& s : list->sources) v.sources.push_back({s.name, s.description, s.monitor});
    } else {
      v.sourcesError = list.error().message();
    }
    return v;
  }

  base::Error SetGnomeKey(std::string_view binding, std::string_view mode) override {
    auto dir = platform::ExecutableDir();
    if (!dir) return base::Errorf("папка программы: {}", dir.error());
    const std::string command = base::JoinPath({*dir, "rechevik-key"});
    base::Error err = app::SetGnomeKey({std::string(binding), std::string(mode)}, command, port_);
    // A malformed binding is rewrapped as config::ErrBadSetting so callers can tell it apart; any
    // other error is returned unchanged.
    if (base::Is(err, ErrBadGnomeKey)) return base::Errorf("{}: {}", config::ErrBadSetting, err);
    if (!err) base::Logf("диктовка: клавиша GNOME {} назначена ({})", binding, mode);
    return err;
  }

  base::Error RemoveGnomeKey() override {
    base::Error err = app::RemoveGnomeKey();
    if (!err) base::Log("диктовка: клавиша GNOME убрана");
    return err;
  }

  base::Error SetMic(std::string_view source) override {
    if (base::Error err = stored_->SetMic(source)) return err;
    // An empty source clears the choice, meaning the sound server's default.
    base::Logf("микрофон: выбран на странице {}", source.empty() ? "источник по умолчанию" : std::string(source));
    return {};
  }

 private:
  std::shared_ptr<config::Stored> stored_;
  const std::function<std::vector<handler::DictatedText>()> dictated_;
  handler::SettingsView fixed_;
  int port_ = 0;
};

}  // namespace

std::shared_ptr<config::Stored> openStoredSettings(const config::Config& cfg) {
  auto dir = cfg.dataDirFor(config::kRunningOS);
  // Either failure is logged and answered with an empty store, so the page still works but its
  // choices are not saved.
  if (!dir) {
    base::Logf("настройки страницы: {} — выбор не сохранится", dir.error());
    return config::Stored::Empty();
  }
  auto s = config::Stored::Open(base::JoinPath({*dir, std::string(config::kStoredFileName)}));
  if (!s) {
    base::Logf("настройки страницы: {} — выбор не сохранится", s.error());
    return config::Stored::Empty();
  }
  return *s;
}

std::shared_ptr<handler::Settings> newSettings(const config::Config& cfg, std::shared_ptr<config::Stored> stored,
                                               SettingsFacts facts) {
  return std::make_shared<Sheet>(cfg, std::move(stored), std::move(facts));
}

}  // namespace app

#include "platform/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "platform/base_dir.h"

namespace platform {

namespace {

// A desktop entry's Exec argument: double-quoted with \ before " ` $ \,
// then, as the value of a string key, every backslash escaped once more; %
// starts a field code.
std::string execArgument(const std::string& path) {
  std::string quoted;
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  std::string out = "\"";
  for (char c : quoted) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string AutostartPath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    std::string home = HomeDir();
    if (home.empty()) return "";
    base = base::JoinPath({home, ".config"});
  }
  return base::JoinPath({base, "autostart", "rechevik.desktop"});
}

std::string AutostartEntry(const std::string& exe) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.4\n"
         "Name=rechevik\n"
         "Name[ru]=Речевичка\n"
         "Comment=Starts rechevik when you log in, without opening its page\n"
         "Comment[ru]=Запускает речевичку при входе, не открывая страницу\n"
         // The user unit's start: no page is opened.
         "Exec=env RECH_NO_BROWSER=1 " +
         execArgument(exe) +
         "\n"
         "Icon=rechevik\n"
         "Terminal=false\n"
         "StartupNotify=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

base::Result<bool> AutostartEnabled(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return base::SysError("stat " + path, errno);
}

base::Error SetAutostart(const std::string& path, bool on, const std::string& exe) {
  if (!on) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return {};
    return base::SysError("remove " + path, errno);
  }
  std::string dir = path.substr(0, path.rfind('/'));
  if (base::Error err = base::MkdirAll(dir, 0700)) return err;
  return base::ReplaceFile(path, AutostartEntry(exe));
}

}  // namespace platform

#include "app/browser.h"

#include <cstdlib>
#include <thread>

#include "base/log.h"
#include "platform/command.h"

namespace app {

namespace {

constexpr const char* kOpener = "xdg-open";

bool set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

}  // namespace

bool TakeRestartMark() {
  bool restarted = set(kRestartedVar);
  ::unsetenv(kRestartedVar);
  return restarted;
}

void runBrowserOpener(const std::string& url, bool graphical, const CommandRunner& run) {
  if (!graphical) {
    base::Logf("нет графического сеанса — откройте в браузере {}", url);
    return;
  }
  if (base::Error err = run({kOpener, url})) {
    base::Logf("открыть браузер не удалось ({} {}): {}", kOpener, url, err);
  }
}

void openBrowser(const std::string& url) {
  bool graphical = set("DISPLAY") || set("WAYLAND_DISPLAY");
  std::thread([url, graphical] { runBrowserOpener(url, graphical, platform::RunCommand); }).detach();
}

}  // namespace app

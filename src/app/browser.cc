/*
 * Decides whether and how to open the program's page. openBrowser checks RECH_NO_BROWSER and the
 * graphical session, then hands runBrowserOpener to a detached thread. openRunningPage first asks
 * programAnswersAt whether our program answers, and opens the page only then.
 */
#include "app/browser.h"

#include <cstdlib>
#include <thread>

#include "base/log.h"
#include "platform/command.h"
#include "platform/own_server.h"

namespace app {

namespace {

constexpr const char* kOpener = "xdg-open";

// A variable counts as set only when it is present and non-empty; an empty value counts as unset.
bool set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

bool graphicalSession() { return set("DISPLAY") || set("WAYLAND_DISPLAY"); }

}  // namespace

bool TakeRestartMark() {
  // The mark is read before it is removed, so the result still reflects the inherited environment.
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
  if (set("RECH_NO_BROWSER")) {
    base::Logf("страница не открывается (задан RECH_NO_BROWSER): {}", url);
    return;
  }
  bool graphical = graphicalSession();
  std::thread([url, graphical] { runBrowserOpener(url, graphical, platform::RunCommand); }).detach();
}

base::Result<bool> programAnswersAt(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  int port = std::atoi(addr.c_str() + colon + 1);
  platform::OwnServerClient client(addr.substr(0, colon), port);
  client.set_connection_timeout(2, 0);
  client.set_read_timeout(3, 0);
  auto res = client.Get("/api/version");
  // A refusal is checked before the response and becomes an error rather than false.
  if (std::string refusal = client.Refusal(); !refusal.empty()) {
    return base::Error::New(refusal + " — страница не открыта");
  }
  // Only a 200 whose body starts with the version object counts as ours; any other answer, or
  // none, gives false.
  return res && res->status == 200 && res->body.starts_with("{\"version\":");
}

base::Result<bool> openRunningPage(const std::string& addr, const CommandRunner& run) {
  bool ours = TRY(programAnswersAt(addr));
  if (!ours) return false;
  runBrowserOpener("http://" + addr + "/", graphicalSession(), run);
  return true;
}

}  // namespace app

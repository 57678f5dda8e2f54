// rechevik-key down|up|toggle|hold: hands one edge of the dictation key to the
// running program. Desktops that let no program listen to the keyboard
// (Wayland) run it from their own key bindings on every press and release,
// so it does one request and exits.
//
// The program is found where it listens: the port comes from the same
// configuration it reads (.env.rechev in the working folder, else in the
// data folder), or from --port. What answers there must run as the same
// user; the edge goes nowhere else.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/quote.h"
#include "config/config.h"
#include "dictation/key_feed.h"
#include "platform/own_server.h"
#include "platform/process_start.h"

namespace {

constexpr const char* kUsage =
    "использование: rechevik-key [--port ПОРТ] down|up|toggle|hold\n"
    "  down    клавиша диктовки нажата\n"
    "  up      клавиша диктовки отпущена\n"
    "  toggle  для сочетаний, которые срабатывают только при нажатии:\n"
    "          первое начинает запись, второе останавливает её и вставляет текст\n"
    "  hold    нажатие без отпускания (GNOME): запись идёт, пока клавишу держат;\n"
    "          её конец — любое следующее действие с клавиатурой или мышью\n"
    "  --port  порт программы вместо ports.server из .env.rechev\n";

int usage(const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "rechevik-key: %s\n", problem.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "rechevik-key: %s\n", message.c_str());
  return 1;
}

// The port of the running program as its configuration names it.
int configuredPort(std::string& problem) {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) {
    problem = "текущая папка не определяется: " + std::string(std::strerror(errno));
    return 0;
  }
  auto cfg = config::Load(buf);
  if (!cfg) {
    problem = "config: " + cfg.error().message();
    return 0;
  }
  const std::string addr = cfg->ListenAddr();
  return std::atoi(addr.c_str() + addr.rfind(':') + 1);
}

}  // namespace

int main(int argc, char** argv) {
  // When the key moved, as near to it as this process gets: the program
  // measures a hold between these times, not between the arrivals of two
  // runs that nothing keeps in step. That is when the desktop began to run
  // this command (its first fork, before loading the shell and this
  // program took their time — on a busy machine, longer than a tap), else
  // now. The monotonic clock is the machine's, the same in every process.
  const auto now = std::chrono::steady_clock::now();
  auto seen = now;
  if (auto began = platform::BurstStartedAt(std::chrono::seconds(1));
      began.ok() && *began <= now && now - *began < std::chrono::seconds(5)) {
    seen = *began;
  }
  const int64_t sentAt = std::chrono::duration_cast<std::chrono::nanoseconds>(seen.time_since_epoch()).count();
  std::string_view word;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      std::string_view v = argv[++i];
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
      if (ec != std::errc() || end != v.data() + v.size() || port < 1 || port > 65535) {
        return usage("--port: нужно число 1–65535, получили " + base::Quote(v));
      }
    } else if (word.empty() && !a.starts_with("-")) {
      word = a;
    } else {
      return usage("лишний аргумент " + base::Quote(a));
    }
  }
  if (word.empty()) return usage("");
  if (!dictation::ParseKeyEdge(word)) {
    return usage("неизвестное действие клавиши " + base::Quote(word) + " — нужно down, up, toggle или hold");
  }
  if (port == 0) {
    std::string problem;
    port = configuredPort(problem);
    if (port == 0) return fail(problem);
  }

  const std::string addr = "127.0.0.1:" + std::to_string(port);
  // Only this user's program gets the key: whatever else may answer on
  // the port is found out before anything is sent.
  platform::OwnServerClient client("127.0.0.1", port);
  // The compositor starts this and goes on without waiting for it, and the
  // edge carries the time the key moved: arriving late costs nothing, while
  // giving up early on a machine too busy to let the program accept in time
  // would lose a press. A hung program is given up on within seconds all
  // the same.
  client.set_connection_timeout(5, 0);
  client.set_owner_wait(std::chrono::seconds(5));
  client.set_read_timeout(5, 0);
  client.set_write_timeout(5, 0);
  auto res = client.Post("/api/dictation/key",
                         "{\"edge\":\"" + std::string(word) + "\",\"at_ns\":" + std::to_string(sentAt) + "}",
                         "application/json");
  if (std::string refusal = client.Refusal(); !refusal.empty()) return fail(refusal + " — нажатие не отправлено");
  if (!res) {
    if (res.error() == httplib::Error::Connection) {
      return fail("программа не отвечает на " + addr + " — речевичка не запущена?");
    }
    return fail("запрос к " + addr + " не удался: " + httplib::to_string(res.error()));
  }
  if (res->status == 200) return 0;
  std::string text = res->body;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) text = "ответ " + std::to_string(res->status);
  return fail(text);
}

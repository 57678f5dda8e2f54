#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "handler/handler.h"

extern char** environ;

namespace handler {

void execSelf() { execSelf({}); }

void execSelf(const std::vector<std::string>& extraEnv) {
  // The arguments the program was started with, as the kernel keeps them.
  const std::string raw = base::ReadFile("/proc/self/cmdline").value_or("");
  std::vector<std::string> args;
  for (size_t start = 0; start < raw.size();) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.emplace_back(raw, start, end - start);
    start = end + 1;
  }
  if (args.empty()) {
    base::Logf("перезапуск: нет аргументов процесса");
    return;
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The new image must not inherit the listening socket (it listens on the
  // same port again) or any other descriptor of ours.
  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  auto nameOf = [](std::string_view kv) { return kv.substr(0, kv.find('=')); };
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    bool replaced = std::any_of(extraEnv.begin(), extraEnv.end(),
                                [&](const std::string& x) { return nameOf(x) == nameOf(kv); });
    if (!replaced) envText.emplace_back(kv);
  }
  envText.insert(envText.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> envp;
  for (auto& kv : envText) envp.push_back(kv.data());
  envp.push_back(nullptr);
  ::execve("/proc/self/exe", argv.data(), envp.data());
  base::Logf("перезапуск: execve: {}", base::ErrnoText(errno));
}

}  // namespace handler

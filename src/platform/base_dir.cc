#include "platform/base_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

namespace platform {

base::Result<std::string> ExecutableDir() {
  // /proc/self/exe already names the resolved absolute path; resolving it
  // again keeps the contract if the link text is relative or itself a link.
  std::string exe;
  {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) return base::Errorf("каталог исполняемого файла: {}", base::PathError("readlink", "/proc/self/exe", errno));
    exe.assign(buf, size_t(n));
  }
  std::error_code ec;
  std::filesystem::path p(exe);
  if (p.is_relative()) {
    std::string rel = exe.starts_with("./") ? exe.substr(2) : exe;
    p = std::filesystem::current_path(ec) / rel;
  }
  char resolved[PATH_MAX];
  if (!::realpath(p.c_str(), resolved)) {
    return base::Errorf("каталог исполняемого файла: развернуть симлинк {}: {}", p.string(),
                        base::PathError("lstat", p.string(), errno));
  }
  return std::filesystem::path(resolved).parent_path().string();
}

std::optional<std::string> FirstExisting(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    struct stat st {};
    if (::stat(c.c_str(), &st) == 0) return c;
  }
  return std::nullopt;
}

std::string HomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  struct passwd pw {};
  struct passwd* res = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir) return res->pw_dir;
  return "";
}

}  // namespace platform

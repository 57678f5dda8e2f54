/*
 * Searches a PATH value for a sound player, trying each player name across every folder before
 * moving to the next name, so a paplay anywhere wins over a pw-play earlier in PATH; Player caches
 * one search over this process's PATH.
 */
#include "platform/player.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace platform {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string FindPlayer(std::string_view pathList) {
  for (std::string_view name : {"paplay", "pw-play", "aplay"}) {
    std::string_view rest = pathList;
    while (true) {
      size_t colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      if (!dir.empty()) {
        std::string candidate = std::string(dir) + "/" + std::string(name);
        if (isExecutableFile(candidate)) return candidate;
      }
      // The last entry has no colon after it, so the loop stops only after that entry was tried; a
      // trailing colon leaves one empty entry, which is skipped.
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return "true";
}

const std::string& Player() {
  // A function-local static is set up once even when several threads call at the same time; an
  // unset PATH searches no folder and gives "true".
  static const std::string player = FindPlayer(std::getenv("PATH") ? std::getenv("PATH") : "");
  return player;
}

}  // namespace platform

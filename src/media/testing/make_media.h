// Media files for tests, made by the `ffmpeg` command from its own test
// sources (tones, a test picture), so that no sample file is kept.
#pragma once

#include <sys/wait.h>
#include <spawn.h>

#include <string>
#include <vector>

extern char** environ;

namespace media::testing {

// Runs `ffmpeg -hide_banner -loglevel error -y <args...>`; true when it
// exited with 0.
inline bool Ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A tone of `seconds` with a different level on each channel: 0.5 on the
// first, 0.2 on the second (a mono file has the first).
inline std::string Tones(double seconds, int channels) {
  std::string expr = channels == 1 ? "0.5*sin(2*PI*300*t)" : "0.5*sin(2*PI*300*t)|0.2*sin(2*PI*1200*t)";
  return "aevalsrc=" + expr + ":s=44100:d=" + std::to_string(seconds);
}

}  // namespace media::testing

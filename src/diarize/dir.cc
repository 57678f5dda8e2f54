/*
 * Keeps one process-wide model directory, set by SetDir and read under a mutex; ResolveDir fails
 * while it is empty, and CheckModels requires both model files to exist under it.
 */
#include <sys/stat.h>

#include <mutex>
#include <string>

#include "diarize/diarize.h"

namespace diarize {
namespace {

std::mutex dirMu;
// A function-local static is built on first use, not during static initialization.
std::string& dirOverride() {
  static std::string dir;
  return dir;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

void SetDir(std::string dir) {
  std::lock_guard<std::mutex> lock(dirMu);
  dirOverride() = std::move(dir);
}

base::Result<std::string> ResolveDir() {
  std::lock_guard<std::mutex> lock(dirMu);
  if (dirOverride().empty()) return base::Error::New("каталог моделей разметки голосов не задан");
  return dirOverride();
}

base::Error CheckModels() {
  std::string dir = TRY(ResolveDir());
  std::string seg = dir + "/" + segModelPath;
  std::string emb = dir + "/" + embModelPath;
  if (!exists(seg) || !exists(emb)) {
    return base::Errorf("модели разметки голосов не найдены: проверены {}, {}", seg, emb);
  }
  return {};
}

bool Available() { return CheckModels().ok(); }

}  // namespace diarize

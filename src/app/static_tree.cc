/*
 * Returns a shared, read-only file tree, from disk when a development page is found and otherwise
 * from the embedded files.
 */
#include "app/static_tree.h"

#include <sys/stat.h>

#include "base/files.h"
#include "base/log.h"

namespace app {

base::Result<std::shared_ptr<const platform::FileTree>> chooseFS(
    const std::string& cwd, std::span<const platform::EmbeddedFile> embedded) {
  // The folders are tried in order, so when both hold an index.html, "web" wins.
  for (const char* dev : {"web", "cmd/rechevik/web"}) {
    std::string index = base::JoinPath({cwd, dev, "index.html"});
    struct stat st{};
    // Only existence is tested: stat succeeds for any existing path.
    if (::stat(index.c_str(), &st) == 0) {
      base::Logf("режим dev: статика из {}/ на диске", dev);
      return std::shared_ptr<const platform::FileTree>(
          std::make_shared<platform::DiskTree>(base::JoinPath({cwd, dev})));
    }
  }
  base::Log("режим embed: статика вшита в бинарь");
  // Failure here returns an error.
  auto web = platform::EmbeddedTree(embedded).Sub("web");
  if (!web) return base::Errorf("embed.Sub: {}", web.error());
  return std::shared_ptr<const platform::FileTree>(
      std::make_shared<platform::EmbeddedTree>(std::move(web).value()));
}

}  // namespace app
